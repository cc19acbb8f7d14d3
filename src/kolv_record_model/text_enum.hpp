// TextEnum: a text enumeration of record models. Its members are texts equal to their values, so
// a field of this kind accepts a member or its exact text, and nothing else (letter case counts).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_record_model {

class TextEnum {
public:
    using Member = std::pair<std::string, std::string>;  // member name, value

    // InvalidArgumentError for no members, or a name or value given twice.
    TextEnum(std::string name, std::string description, std::vector<Member> members);

    const std::string& name() const noexcept { return name_; }
    const std::string& description() const noexcept { return description_; }
    // In declaration order.
    const std::vector<Member>& members() const noexcept { return members_; }

    // The value of the member of that name; KeyError when there is none.
    const std::string& value_of(std::string_view member_name) const;
    // True when `value` is a text equal to a member's value.
    bool contains(const kolv_core::Value& value) const;

    // "one of 'eq', 'neq'"
    std::string expected() const;
    // {"title": name, "description": ..., "type": "string", "enum": [values]}
    kolv_core::Dict json_schema() const;

private:
    std::string name_;
    std::string description_;
    std::vector<Member> members_;
};

using TextEnumPtr = std::shared_ptr<const TextEnum>;

}  // namespace kolv_record_model
