// SQL retrievers: the rows of a SQL database for a statement, repairing a failing one through a
// language model. Exports BasicSQLRetriever; the base class and the repair prompt are included by
// their own module paths.
#pragma once

#include "kolv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"
