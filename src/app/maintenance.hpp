#pragma once
// The three maintenance jobs; each logs its own failures and lets none escape.

namespace hotami {

void run_retention_job();
void run_purge_deleted_job();
void run_archive_job_scheduled();

}  // namespace hotami
