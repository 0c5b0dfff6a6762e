! The kernel checks shared by the two Fortran hosts.  Each host hands in its
! own way of calling the routines (through the tesqa module, or by the plain
! external names); the expected values are the kernels' closed forms,
! evaluated here in Fortran.
module fortran_cases
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_double
  use, intrinsic :: ieee_arithmetic, only: ieee_is_nan
  implicit none
  private
  public :: kernel_caller, run_cases, hypercube_k, snphamming_k, snpgrid_k

  integer, parameter :: hypercube_k = 1, snphamming_k = 2, snpgrid_k = 3
  character(len=11), parameter :: names(3) = [character(len=11) :: &
       'hypercube_', 'snphamming_', 'snpgrid_']

  abstract interface
    subroutine kernel_caller(kernel, n, x, y, beta, value)
      import :: c_int32_t, c_double
      integer, intent(in) :: kernel
      integer(c_int32_t), intent(in) :: n, x(*), y(*)
      real(c_double), intent(in) :: beta
      real(c_double), intent(out) :: value
    end subroutine kernel_caller
  end interface

  integer :: failures = 0

contains

  ! Closed forms from the locus counts: tanh(beta)**d on the hypercube,
  ! the triangle's off-diagonal over diagonal to the power d, and the
  ! product of the path kernel's three ratios for the grid.
  real(c_double) function closed_form(kernel, x, y, beta) result(v)
    integer, intent(in) :: kernel
    integer(c_int32_t), intent(in) :: x(:), y(:)
    real(c_double), intent(in) :: beta
    real(c_double) :: e1, e3, g
    integer :: d, m, s1, s2
    d = count(x /= y)
    m = count(x * y == 1)
    s1 = count(abs(x - y) == 1)
    s2 = count(abs(x - y) == 2)
    e1 = exp(-beta)
    e3 = exp(-3 * beta)
    select case (kernel)
    case (hypercube_k)
      v = tanh(beta)**d
    case (snphamming_k)
      v = ((1 - e3) / (1 + 2 * e3))**d
    case default
      g = 2 + 3 * e1 + e3
      v = ((2 - 2 * e3) / g)**s1 * ((2 + 4 * e3) / g)**m * ((2 - 3 * e1 + e3) / g)**s2
    end select
  end function closed_form

  subroutine expect(ok, kernel, what, got)
    logical, intent(in) :: ok
    integer, intent(in) :: kernel
    character(len=*), intent(in) :: what
    real(c_double), intent(in) :: got
    if (.not. ok) then
      failures = failures + 1
      print '(a, ": ", a, ": got ", es25.17)', trim(names(kernel)), what, got
    end if
  end subroutine expect

  subroutine run_cases(call_kernel)
    procedure(kernel_caller) :: call_kernel
    integer(c_int32_t), parameter :: x(8) = [0, 1, 2, 1, 0, 2, 1, 1]
    integer(c_int32_t), parameter :: y(8) = [1, 1, 0, 2, 0, 2, 1, 0]
    real(c_double), parameter :: betas(5) = [0.1d0, 0.5d0, log(2d0), 1d0, 2d0]
    real(c_double) :: v, want, nan_beta
    integer :: kernel, i

    do kernel = 1, 3
      do i = 1, size(betas)
        call call_kernel(kernel, 8, x, y, betas(i), v)
        want = closed_form(kernel, x, y, betas(i))
        call expect(abs(v - want) <= 1d-12 * want, kernel, 'closed form', v)
      end do
      ! Outside the working range and on the plateau the values are exact.
      call call_kernel(kernel, 8, x, y, -0.5d0, v)
      call expect(ieee_is_nan(v), kernel, 'beta < 0 gives NaN', v)
      call call_kernel(kernel, 8, x, x, 0d0, v)
      call expect(ieee_is_nan(v), kernel, 'beta = 0, identical vectors give NaN', v)
      call call_kernel(kernel, 8, x, y, 40d0, v)
      call expect(v == 1, kernel, 'beta = 40 gives exactly 1', v)
      call call_kernel(kernel, 0, x, y, 0.5d0, v)
      call expect(v == 1, kernel, 'n = 0 gives exactly 1', v)
    end do
    ! The grid kernel's worked value at beta = ln 2.
    call call_kernel(snpgrid_k, 4, [0, 1, 2, 1], [1, 1, 0, 2], log(2d0), v)
    want = (14d0 / 29)**2 * (20d0 / 29) * (5d0 / 29)
    call expect(abs(v - want) <= 1d-12 * want, snpgrid_k, 'worked value at ln 2', v)

    if (failures > 0) error stop 1
    print '(a)', 'fortran host: ok'
  end subroutine run_cases
end module fortran_cases
