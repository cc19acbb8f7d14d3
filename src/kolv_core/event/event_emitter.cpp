/*
 * Gives the emitters their dotted type names; the collecting emitter appends each event text in
 * the order it arrives.
 */
#include "kolv_core/event/event_emitter.hpp"

namespace kolv_core::event {

std::string EventEmitter::type_name() const { return "kolv_core.event.event_emitter.EventEmitter"; }

void CollectingEventEmitter::emit(const std::string& text) { events_.push_back(text); }

std::string CollectingEventEmitter::type_name() const {
    return "kolv_core.event.event_emitter.CollectingEventEmitter";
}

}  // namespace kolv_core::event
