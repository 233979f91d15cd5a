/*
 * Builds a job whose parsed and textual addresses come from the same string, so path needs its own
 * leading slash.
 */
#include "support/QueueJobs.hpp"

#include <memory>

namespace testsupport {

KoL::ServerJob make_job(const std::string& path, bool post) {
  KoL::ServerJob job;
  job.uri = KoL::Uri::parse("http://game.test" + path);
  job.request.uri = "http://game.test" + path;
  job.request.method.kind = post ? KoL::MethodKind::POST : KoL::MethodKind::GET;
  job.result = std::make_shared<KoL::ServerJobResultBox>();
  return job;
}

} // namespace testsupport
