\name{tesqa-package}
\alias{tesqa-package}
\alias{tesqa}
\docType{package}
\title{Diffusion Kernels Between Genotypes}
\description{
  Diffusion (heat) kernels between genotype vectors, one value at a time
  (\code{\link{tesqa_kernel}}) or as whole kernel matrices from integer
  matrices and \pkg{snpStats} \code{SnpMatrix} objects
  (\code{\link{tesqa_kernel_matrix}}) or straight from PLINK 1 binary filesets
  (\code{\link{tesqa_kernel_matrix_bed}}, \code{\link{tesqa_read_plink}}).

  The package compiles the Tesqa library's own sources with the library's
  numerical flags, so every entry of a kernel matrix is, bit for bit, the
  value of the per-pair routine for the two individuals.
}
\section{Kernels}{
  Names are matched without regard to case:
  \describe{
    \item{\code{"grid"} or \code{"snpgrid"}}{codes 0, 1 and 2 on the path
      0-1-2 (allele counts);}
    \item{\code{"hypercube"}}{two states per locus;}
    \item{\code{"hamming"} or \code{"snphamming"}}{three mutually adjacent
      states per locus.}
  }
  Any other integer, such as the missing code -9, is a state of its own:
  two individuals agree at a locus where both have it.
}
\section{Genotypes}{
  Genotypes are an \eqn{N \times n}{N x n} matrix, one row per individual
  and one column per locus, of integer codes (PLINK data: the count of the
  .bim's first allele, 0, 1 or 2, and -9 for a missing call).  An integer
  matrix is read where it lies.  A double or logical matrix is converted to
  integer once, and refused, naming the first bad entry, when a value is a
  fraction, infinite or outside R's integer range.  \code{NA} is refused
  too: it has no code, so recode missing calls first, for example
  \code{G[is.na(G)] <- -9L}.
}
\keyword{package}
