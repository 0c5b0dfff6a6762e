! A Fortran host that knows nothing of the tesqa module: plain external
! calls with default integers and double precision, which gfortran names
! hypercube_, snphamming_ and snpgrid_.
module without_module_calls
  use fortran_cases, only: hypercube_k, snphamming_k
  implicit none
contains
  subroutine call_kernel(kernel, n, x, y, beta, value)
    integer, intent(in) :: kernel
    integer, intent(in) :: n, x(*), y(*)
    double precision, intent(in) :: beta
    double precision, intent(out) :: value
    external :: hypercube, snphamming, snpgrid
    select case (kernel)
    case (hypercube_k)
      call hypercube(n, x, y, beta, value)
    case (snphamming_k)
      call snphamming(n, x, y, beta, value)
    case default
      call snpgrid(n, x, y, beta, value)
    end select
  end subroutine call_kernel
end module without_module_calls

program without_module
  use fortran_cases, only: run_cases
  use without_module_calls, only: call_kernel
  implicit none
  call run_cases(call_kernel)
end program without_module
