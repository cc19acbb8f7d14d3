/*
 * Runs a component between its start and finish events and names it in those texts. run finds an
 * emitter under "event_emitter", emits the input text, awaits _run, then emits the output text. If
 * _run throws, no finish event is emitted. class_name demangles the dynamic type's name and cuts
 * off its namespaces.
 */
#include "kolv_core/schema/component.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "kolv_core/event/event_emitter.hpp"

namespace kolv_core::schema {

namespace {

std::shared_ptr<event::EventEmitter> emitter_of(const Dict& kwargs) {
    const Value* found = kwargs.find("event_emitter");
    return found ? found->as<event::EventEmitter>() : nullptr;
}

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates with malloc, so the name is freed with std::free; on failure the
    // mangled name is returned as it is.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// "ns::Outer<ns::T>" -> "Outer<ns::T>": the last segment outside template arguments.
std::string bare_name(const std::string& qualified) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
        const char c = qualified[i];
        if (c == '<') ++depth;
        if (c == '>') --depth;
        // A '::' inside template arguments (depth above zero) is skipped, so it never cuts the
        // name.
        if (depth == 0 && c == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') start = i + 2;
    }
    return qualified.substr(start);
}

}  // namespace

Task<Value> Component::run(Dict kwargs) {
    const auto emitter = emitter_of(kwargs);
    if (emitter) emitter->emit(_format_input_event(kwargs));
    Value output = co_await _run(kwargs);
    if (emitter) emitter->emit(_format_output_event(output));
    co_return output;
}

std::string Component::class_name() const { return bare_name(demangle(typeid(*this).name())); }

std::string Component::_format_input_event(const Dict& input_dict) const {
    std::string text = "[Start " + quote(class_name()) + "] Processing input:";
    for (const auto& [key, value] : input_dict) {
        // The emitter itself is left out of the listed inputs.
        if (key == "event_emitter") continue;
        text += "\n    - " + key + ": " + value.repr();
    }
    return text;
}

std::string Component::_format_output_event(const Value& output) const {
    return "[Finished " + quote(class_name()) + "] Successfully produced output:\n" + output.str();
}

}  // namespace kolv_core::schema
