#include "kolv_json_schema/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <utility>

#include "kolv_core/value.hpp"
#include "kolv_json_schema/validator.hpp"

namespace kolv_json_schema {

namespace {

// ECMAScript's reading where PCRE2 offers it; no PCRE2_UCP, since ECMAScript's \d, \w and \b are
// ASCII. \C could split a character, so it is refused.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX |
                                          PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_BACKSLASH_C;
constexpr std::uint32_t kExtraOptions = PCRE2_EXTRA_ALT_BSUX;

// Enough for any pattern a schema means on a text of megabytes; a catastrophic backtrack
// (`^(a+)+$` on forty letters) stops in well under a second.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKibibytes = 64 * 1024;

std::string pcre2_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    if (length < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* pointer) const { Free(pointer); }
};

using CompileContext = std::unique_ptr<pcre2_compile_context, Freer<pcre2_compile_context, pcre2_compile_context_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, Freer<pcre2_match_data, pcre2_match_data_free>>;

}  // namespace

struct Pattern::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* limits = nullptr;
    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() {
        pcre2_match_context_free(limits);
        pcre2_code_free(code);
    }
};

Pattern::Pattern(std::string source) : source_(std::move(source)) {
    const CompileContext context(pcre2_compile_context_create(nullptr));
    if (!context) throw std::bad_alloc();
    pcre2_set_compile_extra_options(context.get(), kExtraOptions);
    auto code = std::make_shared<Code>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), kCompileOptions, &error,
                               &offset, context.get());
    if (!code->code) {
        throw SchemaError("Invalid JSON Schema: the pattern " + kolv_core::quote(source_) + " cannot be compiled (" +
                              pcre2_message(error) + " at offset " + std::to_string(offset) + ")",
                          nullptr);
    }
    code->limits = pcre2_match_context_create(nullptr);
    if (!code->limits) throw std::bad_alloc();
    pcre2_set_match_limit(code->limits, kMatchLimit);
    pcre2_set_depth_limit(code->limits, kDepthLimit);
    pcre2_set_heap_limit(code->limits, kHeapLimitKibibytes);
    code_ = std::move(code);
}

std::optional<bool> Pattern::found_in(std::string_view text) const {
    // A test needs one capture pair whatever the pattern, so one block per thread serves every match.
    thread_local const MatchData match(pcre2_match_data_create(1, nullptr));
    if (!match) throw std::bad_alloc();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
    const int result = pcre2_match(code_->code, subject, text.size(), 0, 0, match.get(), code_->limits);
    if (result >= 0) return true;
    if (result == PCRE2_ERROR_NOMATCH) return false;
    if (result == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    return std::nullopt;
}

}  // namespace kolv_json_schema
