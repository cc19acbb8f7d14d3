/*
 * Implements TextEnum. The constructor moves the name, description and member pairs in, then
 * checks them with check_members, so every later lookup can rely on a non-empty list with no
 * repeated name or value. Lookups scan members_ linearly in declaration order: value_of matches a
 * member name, and contains matches a value text. expected and json_schema list every value in
 * that same order.
 */
#include "kolv_record_model/text_enum.hpp"

#include <algorithm>

#include "kolv_core/errors.hpp"

namespace kolv_record_model {

namespace {

void check_members(const std::string& name, const std::vector<TextEnum::Member>& members) {
    if (members.empty()) throw kolv_core::InvalidArgumentError("TextEnum " + name + " has no members", nullptr);
    for (auto it = members.begin(); it != members.end(); ++it) {
        // Each member is compared only with the members before it, which takes quadratic time. For
        // {("EQ","eq"),("E","eq")} the check throws at the second member, because the values
        // match.
        const bool repeated = std::any_of(members.begin(), it, [&](const TextEnum::Member& earlier) {
            return earlier.first == it->first || earlier.second == it->second;
        });
        if (repeated) {
            throw kolv_core::InvalidArgumentError(
                "TextEnum " + name + " declares " + it->first + " or " + kolv_core::quote(it->second) + " twice",
                nullptr);
        }
    }
}

}  // namespace

TextEnum::TextEnum(std::string name, std::string description, std::vector<Member> members)
    : name_(std::move(name)), description_(std::move(description)), members_(std::move(members)) {
    check_members(name_, members_);
}

const std::string& TextEnum::value_of(std::string_view member_name) const {
    for (const auto& [member, value] : members_) {
        if (member == member_name) return value;
    }
    // The member name is quoted in the KeyError text.
    throw kolv_core::KeyError(kolv_core::quote(member_name), nullptr);
}

bool TextEnum::contains(const kolv_core::Value& value) const {
    // A non-text value is never a member, whatever its printed form.
    if (!value.is_str()) return false;
    return std::any_of(members_.begin(), members_.end(),
                       [&](const Member& member) { return member.second == value.as_str(); });
}

std::string TextEnum::expected() const {
    std::string text = "one of ";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        // The comma goes before every value but the first: two members give "one of 'eq', 'neq'".
        if (i > 0) text += ", ";
        text += kolv_core::quote(members_[i].second);
    }
    return text;
}

kolv_core::Dict TextEnum::json_schema() const {
    kolv_core::List values;
    for (const auto& member : members_) values.emplace_back(member.second);
    kolv_core::Dict schema{{"title", name_}};
    // The "description" key is left out entirely when the description is empty.
    if (!description_.empty()) schema.set("description", description_);
    schema.set("type", "string");
    schema.set("enum", kolv_core::Value(std::move(values)));
    return schema;
}

}  // namespace kolv_record_model
