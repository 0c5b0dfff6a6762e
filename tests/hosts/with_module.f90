! A Fortran host that calls the routines through the tesqa module.
module with_module_calls
  use tesqa
  use fortran_cases, only: hypercube_k, snphamming_k
  implicit none
contains
  subroutine call_kernel(kernel, n, x, y, beta, value)
    use, intrinsic :: iso_c_binding, only: c_int32_t, c_double
    integer, intent(in) :: kernel
    integer(c_int32_t), intent(in) :: n, x(*), y(*)
    real(c_double), intent(in) :: beta
    real(c_double), intent(out) :: value
    select case (kernel)
    case (hypercube_k)
      call hypercube(n, x, y, beta, value)
    case (snphamming_k)
      call snphamming(n, x, y, beta, value)
    case default
      call snpgrid(n, x, y, beta, value)
    end select
  end subroutine call_kernel
end module with_module_calls

program with_module
  use fortran_cases, only: run_cases
  use with_module_calls, only: call_kernel
  implicit none
  call run_cases(call_kernel)
end program with_module
