#pragma once

#include "kolv_datastore/sql_data_store/data_frame.hpp"
#include "kolv_datastore/sql_data_store/postgresql_data_store.hpp"
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"
