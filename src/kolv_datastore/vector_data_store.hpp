#pragma once

#include "kolv_datastore/vector_data_store/vector_data_store.hpp"
