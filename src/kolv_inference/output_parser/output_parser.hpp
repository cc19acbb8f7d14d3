// Output parsers: turn a model's answer text into a value.
#pragma once

#include <string>

#include "kolv_core/value.hpp"

namespace kolv_inference::output_parser {

class BaseOutputParser {
public:
    virtual ~BaseOutputParser() = default;
    virtual kolv_core::Value parse(const std::string& answer) const = 0;
};

// The answer as JSON (objects keep their key order); a fenced ```json block is read from its
// inside. An answer that is not valid JSON, or nests deeper than MAX_VALUE_DEPTH (the
// RecursionError as its cause), is an InvalidArgumentError quoting the answer.
class JSONOutputParser : public BaseOutputParser {
public:
    kolv_core::Value parse(const std::string& answer) const override;
};

// The answer text as it is.
class TextOutputParser : public BaseOutputParser {
public:
    kolv_core::Value parse(const std::string& answer) const override;
};

// JSON text <-> Value; both raise InvalidArgumentError on what JSON cannot hold. The error of a
// text that is no JSON quotes its first 200 bytes and the parser's reason (each cut between
// characters, saying how many bytes follow). Writing raises RecursionError past MAX_VALUE_DEPTH
// nested containers (a container inside itself included).
kolv_core::Value parse_json(const std::string& text);
std::string to_json(const kolv_core::Value& value);

}  // namespace kolv_inference::output_parser
