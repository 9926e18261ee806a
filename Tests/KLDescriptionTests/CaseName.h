#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kl::testing {

// Names each instance of a parameterised test after the `name` of its case.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& p) const {
        return p.param.name;
    }
};

} // namespace kl::testing
