// SQL text utilities: format_sql_query, validate_query.
#pragma once

#include "kolv_retrieval/utils/sql_utils.hpp"
