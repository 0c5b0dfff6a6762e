! Tesqa for Fortran: explicit interfaces to the three kernel routines.
!
! Compile this file with your program (module files are compiler-specific, so
! the source is what is installed), then
!
!   use tesqa
!   call snpgrid(n, x, y, beta, value)
!
! Every routine takes the same five arguments and has no result:
!
!   n      number of loci; zero or negative means no loci (x, y not read)
!   x, y   the two genotype vectors, n codes each, only read
!   beta   diffusion parameter
!   value  the kernel value, written once after all inputs have been read
!
! Nothing is validated or reported: beta <= 0 or NaN gives NaN (or 0), a
! large beta gives exactly 1.  The routines are reentrant.
!
! Without this module, `call hypercube(n, x, y, beta, value)` with default
! integers and double precision reals links to the same routines, because
! gfortran appends the single underscore that the exported names carry; the
! module adds argument checking and does not depend on that convention or on
! the size of the default integer.
module tesqa
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_double
  implicit none
  private
  public :: hypercube, snpgrid, snphamming

  interface
    ! Two states per locus: tanh(beta) to the power of the mismatch count.
    subroutine hypercube(n, x, y, beta, value) bind(C, name="hypercube_")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: n
      integer(c_int32_t), intent(in) :: x(*), y(*)
      real(c_double), intent(in) :: beta
      real(c_double), intent(out) :: value
    end subroutine hypercube

    ! Codes 0, 1, 2 on the path 0-1-2: one factor each for loci one step
    ! apart, two steps apart and with product one.
    subroutine snpgrid(n, x, y, beta, value) bind(C, name="snpgrid_")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: n
      integer(c_int32_t), intent(in) :: x(*), y(*)
      real(c_double), intent(in) :: beta
      real(c_double), intent(out) :: value
    end subroutine snpgrid

    ! Three mutually adjacent states per locus.
    subroutine snphamming(n, x, y, beta, value) bind(C, name="snphamming_")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: n
      integer(c_int32_t), intent(in) :: x(*), y(*)
      real(c_double), intent(in) :: beta
      real(c_double), intent(out) :: value
    end subroutine snphamming
  end interface
end module tesqa
