#include "kolv_inference/output_parser/output_parser.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_inference::output_parser {

namespace {

using Json = nlohmann::ordered_json;

kolv_core::Value from_json(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return {};
        case Json::value_t::boolean: return json.get<bool>();
        case Json::value_t::number_integer: return json.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto n = json.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(n);
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::number_float: return json.get<double>();
        case Json::value_t::string: return json.get<std::string>();
        case Json::value_t::array: {
            kolv_core::List items;
            items.reserve(json.size());
            for (const auto& item : json) items.push_back(from_json(item));
            return kolv_core::Value(std::move(items));
        }
        case Json::value_t::object: {
            kolv_core::Dict dict;
            for (const auto& [key, item] : json.items()) dict.set(key, from_json(item));
            return kolv_core::Value(std::move(dict));
        }
        default: throw kolv_core::InvalidArgumentError("Unsupported JSON value: " + json.dump());
    }
}

Json to_json_value(const kolv_core::Value& value) {
    using Kind = kolv_core::Value::Kind;
    switch (value.kind()) {
        case Kind::None: return nullptr;
        case Kind::Bool: return value.as_bool();
        case Kind::Int: return value.as_int();
        case Kind::Float:
            if (!std::isfinite(value.as_float())) {
                throw kolv_core::InvalidArgumentError("JSON cannot hold " + value.repr());
            }
            return value.as_float();
        case Kind::Str: return value.as_str();
        case Kind::List:
        case Kind::Tuple: {
            Json array = Json::array();
            for (const auto& item : value.as_list()) array.push_back(to_json_value(item));
            return array;
        }
        case Kind::Dict: {
            Json object = Json::object();
            for (const auto& [key, item] : value.as_dict()) object[key] = to_json_value(item);
            return object;
        }
        case Kind::Object: break;
    }
    throw kolv_core::InvalidArgumentError("JSON cannot hold a value of type " + value.type_form());
}

// The inside of the first ``` fence (with or without a language tag), or the whole text.
std::string_view unfence(std::string_view text) {
    const auto open = text.find("```");
    if (open == std::string_view::npos) return text;
    const auto line_end = text.find('\n', open);
    if (line_end == std::string_view::npos) return text;
    const auto close = text.find("```", line_end + 1);
    if (close == std::string_view::npos) return text;
    return text.substr(line_end + 1, close - line_end - 1);
}

}  // namespace

kolv_core::Value parse_json(const std::string& text) {
    try {
        return from_json(Json::parse(text));
    } catch (const Json::exception& e) {
        throw kolv_core::InvalidArgumentError("Invalid JSON: " + kolv_core::quote(text) + ". Error: " + e.what());
    }
}

std::string to_json(const kolv_core::Value& value) {
    return to_json_value(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

kolv_core::Value JSONOutputParser::parse(const std::string& answer) const {
    return parse_json(std::string(kolv_core::utils::strip(unfence(answer))));
}

kolv_core::Value TextOutputParser::parse(const std::string& answer) const { return answer; }

}  // namespace kolv_inference::output_parser
