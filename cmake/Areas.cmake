# The areas, lowest first: one row each with its rank and what its library links. This one list drives
# the build (CMakeLists.txt makes zuvo_<area> from src/<area>/) and the include-order check
# (cmake/CheckLayering.cmake); the check also compares it with the table in docs/development.md.
# An area may include and link only areas of a lower rank; areas of one rank do not depend on each other.
# Read in script mode too, so it only sets variables.
set(ZUVO_AREAS)
macro(zuvo_area_row name)
  cmake_parse_arguments(_row "" "RANK" "DEPS" ${ARGN})
  list(APPEND ZUVO_AREAS ${name})
  set(ZUVO_AREA_${name}_RANK ${_row_RANK})
  set(ZUVO_AREA_${name}_DEPS ${_row_DEPS})
endmacro()

zuvo_area_row(base RANK 0
  DEPS Threads::Threads fmt::fmt nlohmann_json::nlohmann_json PkgConfig::RE2 PkgConfig::UUID OpenSSL::Crypto)
zuvo_area_row(net RANK 1 DEPS zuvo_base CURL::libcurl Boost::headers OpenSSL::SSL OpenSSL::Crypto)
zuvo_area_row(platform RANK 1 DEPS zuvo_base X11::X11 X11::Xext X11::Xtst X11::Xrandr PNG::PNG)
zuvo_area_row(config RANK 2 DEPS zuvo_net zuvo_base yaml-cpp PkgConfig::LIBPQ)
zuvo_area_row(llm RANK 3 DEPS zuvo_net)
zuvo_area_row(core RANK 3 DEPS zuvo_config)
zuvo_area_row(memory RANK 4
  DEPS zuvo_llm zuvo_net zuvo_config SQLiteCpp SQLite::SQLite3 PkgConfig::LIBPQ ZLIB::ZLIB OpenSSL::Crypto)
zuvo_area_row(sandbox RANK 4 DEPS zuvo_net zuvo_platform)
# Security namespace: file guard, prompt-injection guard, audit log.
zuvo_area_row(security RANK 4 DEPS zuvo_config zuvo_base)
zuvo_area_row(workspace RANK 4 DEPS zuvo_base)
# Multi-source web search: the router, the ranker and its channels.
zuvo_area_row(reach RANK 4 DEPS zuvo_net zuvo_config EXPAT::EXPAT)
# Office document readers and writers, shared by the tools and the agent's attachment handling.
zuvo_area_row(documents RANK 4
  DEPS zuvo_base zuvo_platform EXPAT::EXPAT PkgConfig::LIBZIP PkgConfig::POPPLER_CPP PkgConfig::XLSXWRITER)
zuvo_area_row(skills RANK 5 DEPS zuvo_config zuvo_net zuvo_base)
# Skill genes and the marketplace.
zuvo_area_row(genome RANK 5 DEPS zuvo_base)
zuvo_area_row(market RANK 5 DEPS zuvo_net zuvo_base)
# Self-updates, pre-update backups and the start-up data check.
zuvo_area_row(updater RANK 5 DEPS zuvo_memory zuvo_core zuvo_net zuvo_platform zuvo_config BZip2::BZip2 OpenSSL::Crypto)
# Brain bundles: export and import of the agent's memory and identity.
zuvo_area_row(portable RANK 5 DEPS zuvo_memory zuvo_core OpenSSL::Crypto)
zuvo_area_row(evolution RANK 6 DEPS zuvo_platform zuvo_net)
zuvo_area_row(eq RANK 6 DEPS zuvo_llm zuvo_base)
zuvo_area_row(tools RANK 7
  DEPS zuvo_llm zuvo_memory zuvo_skills zuvo_platform zuvo_base zuvo_security zuvo_reach zuvo_sandbox)
zuvo_area_row(agent RANK 8
  DEPS zuvo_core zuvo_llm zuvo_memory zuvo_eq zuvo_skills zuvo_evolution zuvo_security zuvo_reach)
zuvo_area_row(gateway RANK 9
  DEPS zuvo_agent zuvo_net zuvo_sandbox zuvo_workspace zuvo_core zuvo_llm zuvo_memory zuvo_config zuvo_security
       zuvo_reach zuvo_updater zuvo_portable zuvo_genome zuvo_market PkgConfig::LIBZIP)
# The composition root: builds every component of the running program.
zuvo_area_row(app RANK 10
  DEPS zuvo_agent zuvo_gateway zuvo_core zuvo_llm zuvo_memory zuvo_skills zuvo_evolution zuvo_eq zuvo_tools
       zuvo_sandbox zuvo_workspace zuvo_documents zuvo_platform zuvo_security zuvo_reach zuvo_updater
       zuvo_portable zuvo_genome zuvo_market)
zuvo_area_row(cli RANK 11 DEPS zuvo_app zuvo_config zuvo_core zuvo_llm zuvo_memory zuvo_platform zuvo_updater zuvo_portable)
