# The link closure of each library: a host that uses one family must not link the outside libraries
# of another. Computed at configure time; the test reports what crossed a line.

# Every target and library that <target> pulls into a link, transitively.
function(kolv_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR item MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(real ${item} ALIASED_TARGET)
      if(real)
        list(APPEND todo ${real})
        continue()
      endif()
      get_target_property(type ${item} TYPE)
      foreach(property INTERFACE_LINK_LIBRARIES LINK_LIBRARIES)
        if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "LINK_LIBRARIES")
          continue()
        endif()
        get_target_property(libraries ${item} ${property})
        if(libraries)
          list(APPEND todo ${libraries})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# kolv_forbid_links(<target> <forbidden>...): records each forbidden library found in the closure.
function(kolv_forbid_links target)
  kolv_link_closure(${target} closure)
  foreach(forbidden IN LISTS ARGN)
    if(forbidden IN_LIST closure)
      set_property(GLOBAL APPEND PROPERTY KOLV_LINK_VIOLATIONS "${target} links ${forbidden}")
    endif()
  endforeach()
endfunction()

set(sql_parsers SQLite::SQLite3 kolv_pg_query)
set(model_runtime kolv_inference_cross_encoder PkgConfig::OPENBLAS PkgConfig::SENTENCEPIECE)
kolv_forbid_links(kolv_retrieval kolv_inference kolv_datastore kolv_datastore_vector_data_store
                  kolv_datastore_sql_data_store ${sql_parsers} OpenSSL::Crypto PkgConfig::PCRE2 kolv_graph)
kolv_forbid_links(kolv_retrieval_chunk_processor kolv_inference kolv_datastore_vector_data_store
                  kolv_datastore_sql_data_store ${sql_parsers} PkgConfig::PCRE2 kolv_graph ${model_runtime})
kolv_forbid_links(kolv_retrieval_vector_retriever kolv_datastore_sql_data_store ${sql_parsers}
                  OpenSSL::Crypto PkgConfig::PCRE2 kolv_graph ${model_runtime})
kolv_forbid_links(kolv_retrieval_query_transformer kolv_datastore_vector_data_store ${sql_parsers}
                  OpenSSL::Crypto PkgConfig::PCRE2 kolv_graph ${model_runtime})
kolv_forbid_links(kolv_retrieval_graph_retriever ${sql_parsers} OpenSSL::Crypto ${model_runtime})
kolv_forbid_links(kolv_retrieval_utils kolv_inference kolv_datastore_vector_data_store OpenSSL::Crypto kolv_graph)
kolv_forbid_links(kolv_retrieval_sql_retriever kolv_datastore_vector_data_store PkgConfig::PCRE2 kolv_graph
                  ${model_runtime})
# JSON Schema patterns match on PCRE2.
kolv_forbid_links(kolv_retrieval_retrieval_parameter_extractor kolv_datastore_vector_data_store ${sql_parsers}
                  kolv_graph ${model_runtime})
kolv_forbid_links(kolv_retrieval_reranker kolv_datastore_vector_data_store ${sql_parsers} PkgConfig::PCRE2
                  kolv_graph valijson)
kolv_forbid_links(kolv_datastore kolv_datastore_postgresql PostgreSQL::PostgreSQL kolv_pg_query)

get_property(violations GLOBAL PROPERTY KOLV_LINK_VIOLATIONS)
add_test(NAME link_hygiene COMMAND ${CMAKE_COMMAND} "-DVIOLATIONS=${violations}" -P
                                   ${CMAKE_CURRENT_LIST_DIR}/report_link_violations.cmake)
