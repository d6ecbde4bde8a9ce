#pragma once
// One .kvz archive of a repository handed out: sealed, as SQL within the request, as SQL prepared
// in the background for a one-time download, measured, or unpacked on the panel's machine.
#include "app/core/web.h"

namespace brenmoor::app::repository_files {

core::Response download_kvz_file(core::Request& req);      // GET /download_kvz_file
core::Response download_kvz_sql(core::Request& req);       // GET /download_kvz_sql
core::Response api_prepare_kvz_sql(core::Request& req);    // POST /api/prepare_kvz_sql
core::Response api_prepare_kvz_sql_status(core::Request& req);  // GET /api/prepare_kvz_sql/status/<job_id>
core::Response download_prepared_sql(core::Request& req);  // GET /download_prepared_sql/<token>
core::Response api_kvz_sql_size(core::Request& req);       // POST /api/kvz_sql_size (starts a job)
core::Response api_kvz_sql_size_status(core::Request& req);  // GET /api/kvz_sql_size/status/<job_id>
core::Response api_extract_kvz(core::Request& req);        // POST /api/extract_kvz

}  // namespace brenmoor::app::repository_files
