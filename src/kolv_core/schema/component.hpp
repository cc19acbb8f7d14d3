// Component: base of every component, and the framework's run entry.
#pragma once

#include <string>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"

namespace kolv_core::schema {

class Component {
public:
    Component() = default;
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // The framework's run entry: asks `_format_input_event` for the start text and emits it to the
    // `EventEmitter` under "event_emitter" (if any), awaits `_run` with the keyword input map,
    // then emits the finish text of `_format_output_event`. Errors of `_run` pass unchanged.
    Task<Value> run(Dict kwargs);

    // Bare name of the most-derived class, so a host's subclass shows its own name.
    virtual std::string class_name() const;

    // The run hook: the component's work on the caller's keyword input map.
    virtual Task<Value> _run(Dict kwargs) = 0;

    // Start event text; the default lists the inputs.
    virtual std::string _format_input_event(const Dict& input_dict) const;
    // Finish event text; the default shows the output's printable form.
    virtual std::string _format_output_event(const Value& output) const;
};

}  // namespace kolv_core::schema
