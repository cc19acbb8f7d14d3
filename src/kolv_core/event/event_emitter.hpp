// EventEmitter: the sink of a run's start and finish events.
#pragma once

#include <string>
#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_core::event {

class EventEmitter : public Object {
public:
    virtual void emit(const std::string& text) = 0;
    std::string type_name() const override;
};

// Keeps every event text in order, for hosts that read them after a run and for tests.
class CollectingEventEmitter : public EventEmitter {
public:
    void emit(const std::string& text) override;
    const std::vector<std::string>& events() const noexcept { return events_; }
    void clear() noexcept { events_.clear(); }
    std::string type_name() const override;

private:
    std::vector<std::string> events_;
};

}  // namespace kolv_core::event
