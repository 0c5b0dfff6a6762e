\name{tesqa_read_grm}
\alias{tesqa_read_grm}
\alias{tesqa_read_rel}
\alias{tesqa_read_matrix_text}
\title{Read Kernel Matrices Written for Other Tools}
\description{
  Readers for GCTA's binary GRM, PLINK 2's relationship matrices and a plain
  text matrix: the library's readers (\code{tesqa_files.h}), which read
  back every format \code{tesqa-matrix} and \code{\link{tesqa_write_grm}}
  write.  Each returns the matrix labelled by IID.
}
\usage{
tesqa_read_grm(prefix, counts = FALSE)
tesqa_read_rel(file)
tesqa_read_matrix_text(file, ids = NULL)
}
\arguments{
  \item{prefix}{the GRM's path without \file{.grm.bin} (the full name of
    one of its files is accepted too).}
  \item{counts}{whether to read \file{PREFIX.grm.N.bin} too.}
  \item{file}{the matrix file: for \code{tesqa_read_rel} one ending in
    \file{.rel.bin}, \file{.rel.bin4} or \file{.rel}.}
  \item{ids}{an ID file, one individual a line (\code{FID<TAB>IID} or an
    ID alone); \code{NULL} reads \file{FILE.id} when it exists, or
    \file{FILE.row.id} and \file{FILE.col.id} for a rectangular matrix.}
}
\details{
  \describe{
    \item{GCTA}{\file{PREFIX.grm.bin}: float32, little-endian, the lower
      triangle with the diagonal row by row; \file{PREFIX.grm.N.bin}: the
      same layout of the per-pair count of loci; \file{PREFIX.grm.id}: FID
      and IID, tab-separated, no header.}
    \item{PLINK 2}{\file{.rel.bin}: float64 (\file{.rel.bin4}: float32),
      little-endian, the square matrix or (told by its size) the lower
      triangle; \file{.rel}: text, square or the lower triangle; the IDs in
      \file{.rel.id} beside it, under a header such as \code{#FID IID}
      (a file without a header has FID and IID).}
    \item{Text}{numbers separated by spaces or tabs, one row per line in
      individual order (as GEMMA's \code{-k}, EMMAX and
      \code{read.table} read): as many rows as lines, as many columns as
      the first line has values (a square matrix unless its IDs say
      otherwise).}
  }
  The rules are the library's, the same for every front end: the size or
  the lines of a matrix are checked against its IDs before any value is
  read; IDs must be UTF-8 without control bytes (a NUL byte is refused),
  and no ID may appear twice; every number of a text format is a decimal
  (\code{[+-]digits[.digits][e[+-]digits]}) or \code{NaN}, \code{Inf} or
  \code{-Inf} (any case), so that hexadecimal (\code{0x10}) and a value
  beyond a double (\code{1e400}) are refused, as is a file with no rows.
  A file refused is named in the error, with the line and column for text.
}
\value{
  A double matrix (symmetric for GCTA's and PLINK 2's formats) with the
  IIDs as dimnames and, when the IDs have them, the FIDs as attribute
  \code{"fid"} (those of the columns of a rectangular matrix as
  \code{"col_fid"}); for \code{tesqa_read_grm} with \code{counts = TRUE},
  the counts as attribute \code{"N"}.
}
\seealso{\code{\link{tesqa_write_grm}}, \code{\link{tesqa_write_rel}},
  \code{\link{tesqa_write_matrix_text}}, which write them.}
\examples{
dir <- tempfile()
dir.create(dir)
prefix <- file.path(dir, "k")
K <- matrix(c(1, 0.25, 0.5, 0.25, 1, 0.125, 0.5, 0.125, 1), 3, 3)
writeLines(paste("F", c("a", "b", "c"), sep = "\t"), paste0(prefix, ".grm.id"))
con <- file(paste0(prefix, ".grm.bin"), "wb")
writeBin(c(K[1, 1], K[2, 1:2], K[3, 1:3]), con, size = 4, endian = "little")
close(con)
tesqa_read_grm(prefix)
tesqa_write_matrix_text(file.path(dir, "k.txt"), tesqa_read_grm(prefix))
readLines(file.path(dir, "k.txt.id"))
tesqa_read_matrix_text(file.path(dir, "k.txt"))
unlink(dir, recursive = TRUE)
}
