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
  (\code{\link{tesqa_kernel_matrix_bed}}, \code{\link{tesqa_read_plink}}),
  for one beta or many from one count (\code{\link{tesqa_kernel_counts}}),
  with a check that a matrix is of use (\code{\link{tesqa_summarize}}),
  readers and writers of the formats other tools read
  (\code{\link{tesqa_read_grm}}, \code{\link{tesqa_write_grm}}), and the
  choice of beta for a trait by REML and cross-validation
  (\code{\link{tesqa_select_beta}}).

  The package compiles the Tesqa library's own sources with the library's
  numerical flags, so every entry of a kernel matrix is, bit for bit, the
  value of the per-pair routine for the two individuals.  It holds no file
  parser or rule of its own: filesets, matrix files, kernel names, the
  reports on a matrix and the memory budget are the library's C interface
  (\code{tesqa_files.h}, \code{tesqa_select.h}), the same for
  \code{tesqa-matrix}, \code{tesqa-select} and the Python package.  The
  library's file layer needs libcrypto (Debian: \code{libssl-dev}) at
  install time and a POSIX system; without it (as on Windows) the functions
  that read or write files say that they are not available.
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
  .bim's first allele, 0, 1 or 2).  Missing calls are \code{NA} (or
  \code{NaN}) and entries equal to \code{missing_code} (default -9); by
  default they are imputed so that every matrix is a valid kernel (see
  \code{\link{tesqa_kernel_matrix}}).  An integer matrix is read where it
  lies.  A double or logical matrix is converted once, and refused, naming
  the first bad entry, when a value is a fraction, infinite or outside R's
  integer range.
}
\keyword{package}
