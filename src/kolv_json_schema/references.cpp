#include "kolv_json_schema/references.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kolv_core/value.hpp"
#include "kolv_json_schema/validator.hpp"

namespace kolv_json_schema {

namespace {

using Json = nlohmann::json;

// valijson reads a schema by recursion, each subschema with some ten times the stack of a level of
// a walk over values (under AddressSanitizer, 23 KB), and a reference's pointer by one more level
// per token: a tenth as deep keeps the deepest schema, along the longest pointer, within the
// smallest host stack.
constexpr std::size_t kMaxSchemaDepth = kolv_core::MAX_VALUE_DEPTH / 10;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One reference token as valijson decodes it: "~1" and "~0", then %-escapes; false when
// valijson would refuse it.
bool decode_token(std::string& token) {
    replace_all(token, "~1", "/");
    replace_all(token, "~0", "~");
    std::string decoded;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '%') {
            decoded += token[i];
            continue;
        }
        if (i + 2 >= token.size()) return false;
        const int high = hex_digit(token[i + 1]);
        const int low = hex_digit(token[i + 2]);
        if (high < 0 || low < 0) return false;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    token = std::move(decoded);
    return true;
}

[[noreturn]] void refuse_reference(const std::string& reference, const std::string& why) {
    throw SchemaError("Invalid JSON Schema: the reference " + kolv_core::quote(reference) + " names nothing: " + why,
                      nullptr);
}

// A token as it is spelled in a canonical pointer: '~' and '/' escaped as in a JSON Pointer, '%'
// as in a URI, for valijson decodes both.
std::string canonical_token(std::string_view token) {
    std::string spelled;
    for (const char c : token) {
        if (c == '~') {
            spelled += "~0";
        } else if (c == '/') {
            spelled += "~1";
        } else if (c == '%') {
            spelled += "%25";
        } else {
            spelled += c;
        }
    }
    return spelled;
}

bool all_digits(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A reference resolved: the node it names and the one spelling of its pointer (after the "#")
// that names that node, on which valijson then keys its reading.
struct Target {
    Json* node;
    std::string pointer;
};

// Resolves a "#..." reference as valijson would (empty tokens skipped, trailing slashes dropped),
// but strictly: SchemaError saying where a reference stops naming anything.
Target resolve(Json& root, const std::string& reference) {
    const std::string_view pointer = std::string_view(reference).substr(1);
    Target target{&root, ""};
    const auto here = [&] { return kolv_core::quote("#" + target.pointer); };
    std::size_t tokens = 0;
    std::size_t at = 0;
    while (at < pointer.size()) {
        if (pointer[at] != '/') refuse_reference(reference, "a pointer inside the schema starts with \"#/\"");
        const std::size_t end = std::min(pointer.find('/', at + 1), pointer.size());
        std::string token(pointer.substr(at + 1, end - at - 1));
        at = end;
        // valijson recurses once per token, empty ones included.
        if (++tokens > kolv_core::MAX_VALUE_DEPTH) {
            throw SchemaError("Invalid JSON Schema: a reference holds more than " +
                                  std::to_string(kolv_core::MAX_VALUE_DEPTH) + " steps",
                              nullptr);
        }
        if (token.empty()) continue;
        const std::string spelled = token;
        if (!decode_token(token)) {
            refuse_reference(reference, "the token " + kolv_core::quote(spelled) + " holds an invalid %-escape");
        }
        Json& node = *target.node;
        if (node.is_array()) {
            if (!all_digits(token)) {
                refuse_reference(reference,
                                 "the array at " + here() + " is indexed by numbers, not " + kolv_core::quote(token));
            }
            std::uint64_t index = 0;
            const auto [end_of_number, error] = std::from_chars(token.data(), token.data() + token.size(), index);
            if (error != std::errc() || index >= node.size()) {
                refuse_reference(reference, "the array at " + here() + " has no item " + token);
            }
            target.node = &node[static_cast<std::size_t>(index)];
            target.pointer += "/" + std::to_string(index);
        } else if (node.is_object()) {
            const auto found = node.find(token);
            if (found == node.end()) {
                refuse_reference(reference, "the object at " + here() + " has no member " + kolv_core::quote(token));
            }
            target.node = &*found;
            target.pointer += "/" + canonical_token(token);
        } else {
            refuse_reference(reference, "the value at " + here() + " holds no member " + kolv_core::quote(token));
        }
    }
    return target;
}

const std::string* reference_of(const Json& node) {
    if (!node.is_object()) return nullptr;
    const auto found = node.find("$ref");
    if (found == node.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// One level of valijson's reading: a schema, or a reference on the way to one.
class Level {
public:
    explicit Level(std::size_t& depth) : depth_(depth) {
        if (depth_ >= kMaxSchemaDepth) {
            throw kolv_core::RecursionError("maximum recursion depth exceeded while compiling a JSON Schema: "
                                            "subschemas nest, references followed, more than " +
                                                std::to_string(kMaxSchemaDepth) + " deep",
                                            nullptr);
        }
        ++depth_;
    }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

private:
    std::size_t& depth_;
};

// valijson's reading, step for step: a schema where it stands is read every time it is met; one
// reached by references is read once per spelling of the reference (its cache key), the root's own
// references excepted, which valijson follows without keeping them.
class ReferenceWalk {
public:
    explicit ReferenceWalk(Json& root) : root_(root) {}

    void root() { schema(root_, false); }

private:
    void schema(Json& node, bool keep) {
        if (!node.is_object()) return;
        if (reference_of(node)) {
            std::unordered_set<const Json*> chain{&node};
            std::vector<std::string> keys;
            follow(node, chain, keys, keep);
            return;
        }
        read(node);
    }

    void kept_schema(Json& node) { schema(node, true); }

    // One subschema valijson makes: counted against the bound before valijson makes any.
    void read(Json& node) {
        const Level level(depth_);
        if (++subschemas_ > MAX_SUBSCHEMAS) {
            throw SchemaError("Invalid JSON Schema: it expands to more than " + std::to_string(MAX_SUBSCHEMAS) +
                                  " subschemas as it is read (a schema is read with all it holds at every "
                                  "reference to it, and once where it stands)",
                              nullptr);
        }
        node.erase("id");
        children(node);
    }

    // The reference `holder` makes leads, through references alone, to a schema that is none;
    // every hop is a level of valijson's recursion. Each reference is respelled canonically, so
    // that valijson reads a schema once whatever the spelling of the references to it.
    void follow(Json& holder, std::unordered_set<const Json*>& chain, std::vector<std::string>& keys, bool keep) {
        const Level level(depth_);
        const std::string reference = *reference_of(holder);
        if (!reference.starts_with('#')) {
            throw SchemaError("Invalid JSON Schema: only references inside the schema (\"#...\") are supported, not " +
                                  kolv_core::quote(reference),
                              nullptr);
        }
        Target target = resolve(root_, reference);
        holder["$ref"] = "#" + target.pointer;
        if (keep && read_by_key_.contains(target.pointer)) return;
        if (!chain.insert(target.node).second) {
            throw SchemaError("Invalid JSON Schema: the reference " + kolv_core::quote(reference) +
                                  " leads back to itself without end",
                              nullptr);
        }
        keys.push_back(std::move(target.pointer));
        if (reference_of(*target.node)) {
            follow(*target.node, chain, keys, keep);
            return;
        }
        if (keep) read_by_key_.insert(keys.begin(), keys.end());
        read(*target.node);
    }

    void each_in_list(Json& list) {
        if (!list.is_array()) return;
        for (auto& item : list) kept_schema(item);
    }

    void each_in_map(Json& map) {
        if (!map.is_object()) return;
        for (auto& [key, item] : map.items()) kept_schema(item);
    }

    void keyword(Json& node, const char* name, void (ReferenceWalk::*walk)(Json&)) {
        const auto found = node.find(name);
        if (found != node.end()) (this->*walk)(*found);
    }

    void one_or_list(Json& value) {
        if (value.is_array()) {
            each_in_list(value);
        } else {
            kept_schema(value);
        }
    }

    // valijson's order of reading.
    void children(Json& node) {
        keyword(node, "allOf", &ReferenceWalk::each_in_list);
        keyword(node, "anyOf", &ReferenceWalk::each_in_list);
        keyword(node, "contains", &ReferenceWalk::kept_schema);
        keyword(node, "dependencies", &ReferenceWalk::each_in_map);
        keyword(node, "items", &ReferenceWalk::one_or_list);
        keyword(node, "additionalItems", &ReferenceWalk::kept_schema);
        keyword(node, "if", &ReferenceWalk::kept_schema);
        keyword(node, "then", &ReferenceWalk::kept_schema);
        keyword(node, "else", &ReferenceWalk::kept_schema);
        keyword(node, "not", &ReferenceWalk::kept_schema);
        keyword(node, "oneOf", &ReferenceWalk::each_in_list);
        keyword(node, "properties", &ReferenceWalk::each_in_map);
        keyword(node, "patternProperties", &ReferenceWalk::each_in_map);
        keyword(node, "additionalProperties", &ReferenceWalk::kept_schema);
        keyword(node, "propertyNames", &ReferenceWalk::kept_schema);
        keyword(node, "type", &ReferenceWalk::each_in_list);
    }

    Json& root_;
    std::unordered_set<std::string> read_by_key_;
    std::size_t depth_ = 0;
    std::size_t subschemas_ = 0;
};

}  // namespace

void check_references(Json& schema) { ReferenceWalk(schema).root(); }

}  // namespace kolv_json_schema
