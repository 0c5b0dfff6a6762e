\name{tesqa_write_grm}
\alias{tesqa_write_grm}
\alias{tesqa_write_rel}
\alias{tesqa_write_matrix_text}
\title{Write Kernel Matrices for Other Tools}
\description{
  Writers of GCTA's binary GRM, PLINK 2's relationship matrices and a plain
  text matrix: the library's writers (\code{tesqa_files.h}), the code
  \code{tesqa-matrix} writes these formats with, so that the files are its
  files byte for byte and \code{\link{tesqa_read_grm}},
  \code{\link{tesqa_read_rel}} and \code{\link{tesqa_read_matrix_text}}
  read them back.
}
\usage{
tesqa_write_grm(prefix, K, ids = NULL, counts = attr(K, "N"))
tesqa_write_rel(prefix, K, ids = NULL, format = c("bin", "bin4", "text"))
tesqa_write_matrix_text(file, K, ids = NULL)
}
\arguments{
  \item{prefix}{the output's path without \file{.grm.bin} (\file{.rel.bin},
    \file{.rel}); the name of one of its files is taken too.}
  \item{file}{the text matrix's file.}
  \item{K}{a numeric matrix: square for GCTA's and PLINK 2's formats, which
    hold a symmetric matrix (their readers take the lower triangle, or the
    square of \file{.rel.bin}); any shape for text.}
  \item{ids}{the individuals of the rows: \code{NULL} for K's row names
    (with its attribute \code{"fid"} as the FIDs, as the readers return
    them), IDs (one a row, written as both FID and IID where the format has
    two columns), or a two-column matrix or data frame of FIDs and IIDs.
    The GRM and the relationship matrix need them; a text matrix without
    them is written without an ID file.}
  \item{counts}{GCTA's per-pair number of loci (\file{.grm.N.bin}): one
    number for every pair, or a matrix of them the shape of \code{K};
    \code{NULL} writes 0.  By default the attribute \code{"N"} that
    \code{tesqa_read_grm(counts = TRUE)} gives.}
  \item{format}{\code{"bin"}: \file{PREFIX.rel.bin}, float64;
    \code{"bin4"}: \file{PREFIX.rel.bin4}, each value rounded once to
    float32; \code{"text"}: \file{PREFIX.rel}, the lower triangle.}
}
\details{
  \describe{
    \item{GCTA}{\file{PREFIX.grm.bin} (the lower triangle with the diagonal,
      row by row, each value rounded once to float32), \file{PREFIX.grm.N.bin}
      (the counts, float32, the same layout) and \file{PREFIX.grm.id}
      (FID and IID, tab-separated).}
    \item{PLINK 2}{the matrix as \code{format} says, and
      \file{PREFIX.rel.id} under the header \code{#FID IID} (\code{#IID}
      for IDs alone).}
    \item{Text}{one row per line, values separated by a space, each in the
      shortest form that reads back as the same double (\code{NaN},
      \code{Inf}, \code{-Inf} as R prints them); the IDs in
      \file{FILE.id}, one a line (\code{FID<TAB>IID} or the ID alone), or,
      for a matrix whose rows and columns are different individuals (it is
      not square, or its row and column names differ), its row and column
      names in \file{FILE.row.id} and \file{FILE.col.id}.}
  }
  Each file is written under a temporary name in its folder and renamed
  into place once complete; all files of one matrix are published together
  or not at all, so a failed write leaves what was there before.  IDs a
  format's readers could not read back (empty, with a space, a control
  byte or given twice) are refused before anything is written.
}
\value{The path or prefix written, invisibly.}
\seealso{\code{\link{tesqa_read_grm}}, which reads them.}
\examples{
sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
K <- tesqa_kernel_matrix_bed(sample, beta = 3, keep = 1:5)
dir <- tempfile()
dir.create(dir)
tesqa_write_grm(file.path(dir, "k"), K, counts = 300)
G <- tesqa_read_grm(file.path(dir, "k"), counts = TRUE)
max(abs(G - K))                # float32
attr(G, "N")[1:2, 1:2]
tesqa_write_rel(file.path(dir, "k"), K)
identical(tesqa_read_rel(file.path(dir, "k.rel.bin")), K)
tesqa_write_matrix_text(file.path(dir, "k.txt"), K)
identical(tesqa_read_matrix_text(file.path(dir, "k.txt")), K)
unlink(dir, recursive = TRUE)
}
