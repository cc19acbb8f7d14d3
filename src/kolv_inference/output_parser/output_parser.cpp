/*
 * Converts between JSON text and kolv_core::Value. parse_json feeds the nlohmann SAX parser into
 * ValueBuilder, which keeps a stack of open containers and fills them without recursion. to_json
 * converts a Value into an ordered_json tree, one NestingGuard per nested container, and then
 * dumps it. JSONOutputParser unfences and strips an answer before parse_json. Parser and depth
 * errors come back as InvalidArgumentError, quoting short excerpts of the text and of the reason.
 */
#include "kolv_inference/output_parser/output_parser.hpp"

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_inference::output_parser {

namespace {

using Json = nlohmann::ordered_json;

// Builds a value from the parser's events, without recursion: the open containers stand on a
// stack, each counted by a NestingGuard, so an answer nested past MAX_VALUE_DEPTH raises
// RecursionError instead of exhausting the stack.
class ValueBuilder : public nlohmann::json_sax<Json> {
public:
    kolv_core::Value result() { return std::move(result_); }

    bool null() override { return add({}); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override {
        // Values above INT64_MAX become a double, which loses precision beyond 2^53. Smaller
        // values stay integers.
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return add(static_cast<double>(value));
        return add(static_cast<std::int64_t>(value));
    }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t&) override {
        // parse_json catches only parser and recursion errors, so this InvalidArgumentError passes
        // through it unwrapped.
        throw kolv_core::InvalidArgumentError("Unsupported JSON value: binary");
    }
    bool key(string_t& key) override {
        // The key waits here until add places the next value under it.
        key_ = std::move(key);
        return true;
    }
    bool start_object(std::size_t) override { return open(kolv_core::Dict(), "while decoding a JSON object"); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(kolv_core::List(), "while decoding a JSON array"); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // Rethrown so that parse_json catches it as a Json::exception and wraps it with the quoted
        // answer.
        throw error;
    }

private:
    // Places a finished value in the innermost open container, or as the result.
    bool add(kolv_core::Value value) {
        // No open container means this is the top-level value.
        if (open_.empty()) {
            result_ = std::move(value);
        } else if (open_.back().is_dict()) {
            open_.back().as_dict().set(std::move(key_), std::move(value));
        } else {
            open_.back().as_list().push_back(std::move(value));
        }
        return true;
    }

    bool open(kolv_core::Value container, const char* doing) {
        // The guard comes first, so a container past MAX_VALUE_DEPTH raises RecursionError before
        // it is added anywhere.
        levels_.emplace_back(doing);
        // The container goes into its parent, or becomes the result, before it is kept open. The
        // items that follow are then placed into it by add through open_.back().
        add(container);
        open_.push_back(std::move(container));
        return true;
    }

    bool close() {
        // Pops the container and its guard together, so the depth count follows the nesting.
        open_.pop_back();
        levels_.pop_back();
        return true;
    }

    kolv_core::Value result_;
    std::vector<kolv_core::Value> open_;
    // A deque, because growing it at the end never moves the guards already in it.
    std::deque<kolv_core::NestingGuard> levels_;
    std::string key_;
};

constexpr const char* ENCODING = "while encoding a JSON object";

Json to_json_value(const kolv_core::Value& value) {
    using Kind = kolv_core::Value::Kind;
    switch (value.kind()) {
        case Kind::None: return nullptr;
        case Kind::Bool: return value.as_bool();
        case Kind::Int: return value.as_int();
        case Kind::Float:
            // NaN and the infinities have no JSON form.
            if (!std::isfinite(value.as_float())) {
                throw kolv_core::InvalidArgumentError("JSON cannot hold " + value.repr());
            }
            return value.as_float();
        case Kind::Str: return value.as_str();
        case Kind::List:
        case Kind::Tuple: {
            // Each list, tuple or dict holds a guard while its items are converted, so nesting
            // deeper than MAX_VALUE_DEPTH raises RecursionError. This includes a container that
            // holds itself.
            const kolv_core::NestingGuard nesting(ENCODING);
            Json array = Json::array();
            for (const auto& item : value.as_list()) array.push_back(to_json_value(item));
            return array;
        }
        case Kind::Dict: {
            const kolv_core::NestingGuard nesting(ENCODING);
            Json object = Json::object();
            for (const auto& [key, item] : value.as_dict()) object[key] = to_json_value(item);
            return object;
        }
        // Objects fall through to the type error below.
        case Kind::Object: break;
    }
    throw kolv_core::InvalidArgumentError("JSON cannot hold a value of type " + value.type_form());
}

// The inside of the first ``` fence (with or without a language tag), or the whole text.
std::string_view unfence(std::string_view text) {
    const auto open = text.find("```");
    if (open == std::string_view::npos) return text;
    // The rest of the opening fence's line, such as a "json" tag, is skipped. For
    // "```json\n{}\n```", line_end is 7 and close is 11, which gives "{}\n".
    const auto line_end = text.find('\n', open);
    if (line_end == std::string_view::npos) return text;
    const auto close = text.find("```", line_end + 1);
    if (close == std::string_view::npos) return text;
    return text.substr(line_end + 1, close - line_end - 1);
}

// An error quotes this much of an answer at most, and of the parser's own message (which can hold
// a whole token), so that its message stays short whatever the answer's length.
constexpr std::size_t EXCERPT_BYTES = 200;

// The first EXCERPT_BYTES of `text`, cut between characters, and how many bytes follow.
std::pair<std::string_view, std::size_t> excerpt(std::string_view text) {
    if (text.size() <= EXCERPT_BYTES) return {text, 0};
    std::size_t cut = EXCERPT_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return {text.substr(0, cut), text.size() - cut};
}

std::string rest_note(std::size_t rest) {
    // Empty when nothing was cut.
    return rest == 0 ? std::string() : " (and " + std::to_string(rest) + " more bytes)";
}

}  // namespace

kolv_core::Value parse_json(const std::string& text) {
    const auto invalid = [&text](const std::string& error) {
        const auto [answer, answer_rest] = excerpt(text);
        const auto [reason, reason_rest] = excerpt(error);
        return kolv_core::InvalidArgumentError("Invalid JSON: " + kolv_core::quote(answer) + rest_note(answer_rest) +
                                               ". Error: " + std::string(reason) + rest_note(reason_rest));
    };
    try {
        ValueBuilder builder;
        Json::sax_parse(text, &builder);
        return builder.result();
    } catch (const Json::exception& e) {
        // Both the answer and the parser's message are shortened by excerpt.
        throw invalid(e.what());
    } catch (const kolv_core::RecursionError& e) {
        // Adds the depth limit so the message shows how deep values may nest.
        throw invalid(std::string(e.what()) + " (values nest at most " + std::to_string(kolv_core::MAX_VALUE_DEPTH) +
                      " levels)");
    }
}

std::string to_json(const kolv_core::Value& value) {
    // Dumps without indentation and with non-ASCII kept as is. Invalid UTF-8 in strings is
    // replaced with U+FFFD rather than raising.
    return to_json_value(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

kolv_core::Value JSONOutputParser::parse(const std::string& answer) const {
    // Strips after unfencing, so the newline before the closing fence and any space around an
    // unfenced answer are dropped.
    return parse_json(std::string(kolv_core::utils::strip(unfence(answer))));
}

kolv_core::Value TextOutputParser::parse(const std::string& answer) const { return answer; }

}  // namespace kolv_inference::output_parser
