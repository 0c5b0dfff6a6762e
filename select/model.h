/* A fitted model as tesqa_select_run writes it and tesqa_model_open reads
 * it: the one layout of the model file (docs/select.md), in one place. */
#ifndef TESQA_SELECT_MODEL_H
#define TESQA_SELECT_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tesqa_model_file {

struct Model {
    int kernel = 0;
    double beta = 0, scale = 1;
    double loglik = 0, sigma_g2 = 0, sigma_e2 = 0, delta = 0, pve = 0;
    bool id_pairs = false;
    std::vector<std::string> ids;          /* the training individuals */
    std::vector<double> weights;           /* one each: K[i, t] weights[t] sums to g_i */
    std::vector<double> coefficients;      /* intercept, then the covariates */
    std::vector<std::string> snps, first, second;
    std::vector<uint8_t> modes;            /* the training imputation's, one per locus */
    std::vector<uint8_t> codes;            /* training x loci, imputed, row-major: 0, 1, 2 */
    std::string fingerprint;               /* hex SHA-256 of the training data */
};

/* The SHA-256 in hex of what the model was fitted to: the IDs, the loci
 * and their alleles, the codes and the trait. */
std::string fingerprint(const Model &m, const std::vector<double> &trait);

/* The file's bytes, its checksum line last. */
std::string text(const Model &m);

/* The model of a file's bytes; false with one line in `why` when it is not
 * a model, of another version, or damaged. */
bool parse(const std::string &bytes, Model &m, std::string &why);

} // namespace tesqa_model_file

#endif
