#include "kolv_json_schema/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_json_schema/validator.hpp"

namespace kolv_json_schema {

namespace {

// ECMAScript's reading where PCRE2 offers it; no PCRE2_UCP, since ECMAScript's \d, \w and \b are
// ASCII. \C could split a character, so it is refused. Automatic callouts before every item let
// the budget count the work of a match as it goes.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY |
                                          PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_BACKSLASH_C | PCRE2_AUTO_CALLOUT;
constexpr std::uint32_t kExtraOptions = PCRE2_EXTRA_ALT_BSUX;

// PCRE2's own limits stay as a backstop for memory: its match limit restarts at every start
// position, so the budget is what bounds time.
constexpr std::uint32_t kMatchLimit = MAX_MATCH_STEPS;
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
using MatchContext = std::unique_ptr<pcre2_match_context, Freer<pcre2_match_context, pcre2_match_context_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, Freer<pcre2_match_data, pcre2_match_data_free>>;

// Trying an item takes a callout, which costs as much as reading some ten characters.
constexpr std::uint64_t kItemSteps = 10;

// What an item of a pattern can do before the next callout sees it, by the item's position.
struct ItemWork {
    std::uint64_t least_count = 0;
    bool compares = false;
};
using ItemTable = std::vector<ItemWork>;

// The least count of a repeat that ends `item` ("a{5}", "\d{2,}+"), or 0: the run it matches at
// once, and may fail near the end of, before the next callout.
std::uint64_t least_count(std::string_view item) {
    if (item.ends_with('+') || item.ends_with('?')) item.remove_suffix(1);
    if (!item.ends_with('}')) return 0;
    const std::size_t open = item.rfind('{');
    if (open == std::string_view::npos) return 0;
    std::uint64_t count = 0;
    for (std::size_t i = open + 1; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
        count = std::min<std::uint64_t>(count * 10 + static_cast<std::uint64_t>(item[i] - '0'), 1'000'000);
    }
    return count;
}

// "\1", "\g{-1}", "\k<name>", "(?P=name)": compared with a captured text before the next callout.
bool is_back_reference(std::string_view item) {
    if (item.starts_with("(?P=")) return true;
    if (item.size() < 2 || item[0] != '\\') return false;
    return (item[1] >= '1' && item[1] <= '9') || item[1] == 'g' || item[1] == 'k';
}

std::uint64_t longest_capture(const pcre2_callout_block& block) {
    std::uint64_t longest = 0;
    for (std::uint32_t i = 1; i < block.capture_top; ++i) {
        const PCRE2_SIZE start = block.offset_vector[2 * i];
        const PCRE2_SIZE end = block.offset_vector[2 * i + 1];
        if (start != PCRE2_UNSET && end != PCRE2_UNSET && end > start) {
            longest = std::max<std::uint64_t>(longest, end - start);
        }
    }
    return longest;
}

// Reads, once per pattern, what each of its items can do between callouts.
int note_item(pcre2_callout_enumerate_block* block, void* data) {
    auto& [source, table] = *static_cast<std::pair<std::string_view, ItemTable*>*>(data);
    const std::string_view item = source.substr(block->pattern_position, block->next_item_length);
    (*table)[block->pattern_position] = ItemWork{least_count(item), is_back_reference(item)};
    return 0;
}

}  // namespace

struct MatchBudget::State {
    MatchContext context;
    std::uint64_t left = 0;
    // The match under way: its pattern's items, and where the last callout stood in its text.
    const ItemTable* items = nullptr;
    std::size_t position = 0;

    // The match context, made at the first match: most validations match no pattern.
    pcre2_match_context* match_context() {
        if (!context) {
            context.reset(pcre2_match_context_create(nullptr));
            if (!context) throw std::bad_alloc();
            pcre2_set_match_limit(context.get(), kMatchLimit);
            pcre2_set_depth_limit(context.get(), kDepthLimit);
            pcre2_set_heap_limit(context.get(), kHeapLimitKibibytes);
            pcre2_set_callout(context.get(), &State::charge, this);
        }
        return context.get();
    }

    bool spend(std::uint64_t steps) noexcept {
        if (steps > left) {
            left = 0;
            return false;
        }
        left -= steps;
        return true;
    }

    // Called before every item of the pattern: charges the item, the characters the match moved
    // over since the last callout (forward in a repeat's run, back in a backtrack or after a
    // look-around), and what the item can do before the next callout sees it.
    static int charge(pcre2_callout_block* block, void* data) {
        State& state = *static_cast<State*>(data);
        if (block->callout_flags & PCRE2_CALLOUT_STARTMATCH) state.position = block->start_match;
        const std::size_t position = block->current_position;
        const std::size_t moved = position > state.position ? position - state.position : state.position - position;
        state.position = position;
        static constexpr ItemWork kUnknown{};
        const std::size_t at = block->pattern_position;
        const ItemWork& item = at < state.items->size() ? (*state.items)[at] : kUnknown;
        std::uint64_t steps = kItemSteps + moved;
        const std::uint64_t width = item.compares ? longest_capture(*block) : 1;
        steps += item.least_count * width + (item.compares ? width : 0);
        return state.spend(steps) ? 0 : PCRE2_ERROR_CALLOUT;
    }
};

MatchBudget::MatchBudget(std::uint64_t steps) : state_(std::make_unique<State>()) { state_->left = steps; }

MatchBudget::~MatchBudget() = default;

std::uint64_t MatchBudget::left() const noexcept { return state_->left; }

struct Pattern::Code {
    pcre2_code* code = nullptr;
    ItemTable items;
    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() { pcre2_code_free(code); }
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
    code->items.resize(source_.size() + 1);
    std::pair<std::string_view, ItemTable*> reading{source_, &code->items};
    pcre2_callout_enumerate(code->code, note_item, &reading);
    code_ = std::move(code);
}

std::optional<bool> Pattern::found_in(std::string_view text, MatchBudget& budget) const {
    // A test needs one capture pair whatever the pattern, so one block per thread serves every match.
    thread_local const MatchData match(pcre2_match_data_create(1, nullptr));
    if (!match) throw std::bad_alloc();
    MatchBudget::State& state = *budget.state_;
    // The search for a start position may read the whole text without a callout.
    if (!state.spend(text.size() + 1)) return std::nullopt;
    state.items = &code_->items;
    state.position = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
    const int result = pcre2_match(code_->code, subject, text.size(), 0, 0, match.get(), state.match_context());
    if (result >= 0) return true;
    if (result == PCRE2_ERROR_NOMATCH) return false;
    if (result == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    return std::nullopt;
}

}  // namespace kolv_json_schema
