// Language-model request processing.
#pragma once

#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "kolv_inference/request_processor/uses_lm_mixin.hpp"
