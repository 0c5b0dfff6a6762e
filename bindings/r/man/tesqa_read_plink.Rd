\name{tesqa_read_plink}
\alias{tesqa_read_plink}
\title{Read a PLINK Fileset Into an Integer Matrix}
\description{
  The genotypes of a PLINK 1 binary fileset (SNP-major .bed, with its .bim
  and .fam) as an integer matrix, one row per individual and one column per
  SNP.
}
\usage{
tesqa_read_plink(prefix, missing_code = NA_integer_)
}
\arguments{
  \item{prefix}{the fileset's path without the extension.}
  \item{missing_code}{what a missing call becomes: \code{NA} (the default)
    or a whole number.}
}
\details{
  A code is the count of the .bim's first allele (column 5): 2, 1 or 0, as
  PLINK 1.9 writes it with \code{--recode A --keep-allele-order}, and
  \code{missing_code} for a missing call.

  The fileset is read and checked by the library (\code{tesqa_files.h}),
  as \code{tesqa-matrix} and the Python package read it: the .fam and .bim
  need at least six fields on every line (blank lines are skipped, further
  columns ignored, and of the .bim's columns only the SNP ID is read: a
  position such as \code{1.5} is accepted); an individual, its FID and IID,
  may appear only once in the .fam; the text has no control bytes (tabs
  aside; a line may end in CRLF); the .bed must start with the magic bytes 6c 1b 01 (SNP-major) and have the
  size the two files give.  Errors name the file and the line (and the
  column of a bad byte).  A matrix that cannot fit in the memory budget (as
  for \code{\link{tesqa_kernel_matrix}}) is refused before it is allocated;
  \code{\link{tesqa_kernel_matrix_bed}} computes kernels from the fileset
  without it.
}
\value{
  An integer matrix with the IIDs (the .fam's second column) as row names
  and the SNP IDs (the .bim's second column) as column names.
}
\examples{
sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
G <- tesqa_read_plink(sample)
dim(G)
table(G, useNA = "ifany")
}
