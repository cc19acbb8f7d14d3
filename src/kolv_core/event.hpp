// Events of a component run.
#pragma once

#include "kolv_core/event/event_emitter.hpp"
