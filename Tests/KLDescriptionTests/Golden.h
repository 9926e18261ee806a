/*
 * Binds the shared golden comparison to this suite's folder, KINOLOG_GOLDEN_DIR.
 */
#pragma once

#include "Support/Golden.h"

namespace kl::testing {

inline void expectMatchesGolden(std::string_view name, const std::string& actual) {
    test::expectMatchesGolden(KINOLOG_GOLDEN_DIR, name, actual);
}

} // namespace kl::testing
