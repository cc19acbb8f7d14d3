// Framework utilities: loggers, chunk messages, whitespace handling.
#pragma once

#include "kolv_core/utils/chunk_message.hpp"
#include "kolv_core/utils/cosine.hpp"
#include "kolv_core/utils/logger_manager.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_core/utils/chunk_metadata_merger.hpp"
#include "kolv_core/utils/merger_method.hpp"
#include "kolv_core/utils/imports.hpp"
