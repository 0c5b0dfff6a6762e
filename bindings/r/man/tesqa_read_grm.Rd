\name{tesqa_read_grm}
\alias{tesqa_read_grm}
\alias{tesqa_read_rel}
\alias{tesqa_read_matrix_text}
\title{Read Kernel Matrices Written for Other Tools}
\description{
  Readers for GCTA's binary GRM, PLINK 2's relationship matrices and a plain
  text matrix.  Each returns a symmetric matrix labelled by IID.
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
    ID alone); \code{NULL} reads \file{FILE.id} when it exists.}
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
    \item{Text}{whitespace-separated numbers, one row per line in
      individual order (as GEMMA's \code{-k}, EMMAX and
      \code{read.table} read), \code{NaN}, \code{Inf} and \code{-Inf}
      included.}
  }
  A file whose size or shape does not match its IDs is refused, naming the
  file (and the line and column for text).
}
\value{
  A symmetric double matrix with the IIDs as dimnames and, when the IDs
  have them, the FIDs as attribute \code{"fid"}; for \code{tesqa_read_grm}
  with \code{counts = TRUE}, the counts as attribute \code{"N"}.
}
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
unlink(dir, recursive = TRUE)
}
