// Embedding invokers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kolv_core/task.hpp"

namespace kolv_inference::em_invoker {

using Vector = std::vector<double>;

class BaseEMInvoker {
public:
    virtual ~BaseEMInvoker() = default;
    // The embedding of one text.
    virtual kolv_core::Task<Vector> invoke(std::string text) = 0;
};

// An embedded default needing no model: hashes the lower-cased words (and word bigrams) of a text
// into a fixed number of dimensions, so texts sharing words point the same way.
class HashingEMInvoker : public BaseEMInvoker {
public:
    explicit HashingEMInvoker(std::size_t dimensions = 256);
    kolv_core::Task<Vector> invoke(std::string text) override;
    Vector embed(const std::string& text) const;

private:
    std::size_t dimensions_;
};

}  // namespace kolv_inference::em_invoker
