// The component framework's schema: Component and Chunk.
#pragma once

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/schema/component.hpp"
