/*
 * Fills the route table with the URLs of the repository file operations, giving each its HTTP
 * method, an endpoint name equal to the handler's name, and the handler. SQL preparation and size
 * measurement come in pairs: a POST route and a GET status route that carries the job id in its
 * path.
 */
#include "app/repository_files/file_ops/file_op_routes.h"

#include "app/repository_files/file_ops/archive_routes.h"
#include "app/repository_files/file_ops/repository_ops.h"
#include "app/repository_files/file_ops/upload.h"

namespace brenmoor::app::repository_files {

void register_file_op_routes(core::RouteTable& routes) {
  routes.add("/api/repository/clear", {"POST"}, "api_repository_clear", api_repository_clear);
  routes.add("/api/repository/delete_backups", {"POST"}, "api_repository_delete_backups", api_repository_delete_backups);
  // Only the upload is registered with options, namely its size limit and the section it needs.
  // The clear and delete handlers ask for their rights themselves through api_denied.
  core::RouteOptions uploads;
  uploads.uploads = true;
  uploads.upload_limit = upload_limit_bytes;
  uploads.access = core::RouteAccess::in_section("can_backup_restore");
  routes.add("/api/repository/upload_backup", {"POST"}, "api_repository_upload_backup", api_repository_upload_backup,
             uploads);
  routes.add("/download_kvz_file", {"GET"}, "download_kvz_file", download_kvz_file);
  routes.add("/download_kvz_sql", {"GET"}, "download_kvz_sql", download_kvz_sql);
  routes.add("/api/prepare_kvz_sql", {"POST"}, "api_prepare_kvz_sql", api_prepare_kvz_sql);
  routes.add("/api/prepare_kvz_sql/status/<job_id>", {"GET"}, "api_prepare_kvz_sql_status", api_prepare_kvz_sql_status);
  routes.add("/download_prepared_sql/<token>", {"GET"}, "download_prepared_sql", download_prepared_sql);
  routes.add("/api/kvz_sql_size", {"POST"}, "api_kvz_sql_size", api_kvz_sql_size);
  routes.add("/api/kvz_sql_size/status/<job_id>", {"GET"}, "api_kvz_sql_size_status", api_kvz_sql_size_status);
  routes.add("/api/extract_kvz", {"POST"}, "api_extract_kvz", api_extract_kvz);
}

}  // namespace brenmoor::app::repository_files
