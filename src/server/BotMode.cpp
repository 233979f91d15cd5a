// Bot mode: set-up, login and the one script run. See BotMode.hpp for the invariants.
#include "server/BotMode.hpp"

#include "KoL/ApiStatus.hpp"
#include "KoL/Http.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Settings.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/ScriptRunners.hpp"
#include "server/PageProcessing.hpp"
#include "server/QuillaneServer.hpp"
#include "server/ServerSession.hpp"
#include "server/Upstream.hpp"

#include <filesystem>
#include <system_error>

namespace Server {

namespace {

std::string required_variable(const EnvReader& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value) {
    throw KoL::QuillaneException::internal(std::string(name) + " is not set; bot mode needs " +
                                           bot_username_variable + " and " + bot_password_hash_variable);
  }
  return std::move(*value);
}

// The text logs are opened in logs/info/, which bot mode does not make (a proxy start in
// the same resources folder does): without it, one line that says what is missing and
// where, instead of the bare failure to open the first log file.
void require_info_log_directory() {
  if (std::filesystem::is_directory(info_log_directory)) return;
  std::error_code ignored;
  const std::filesystem::path here = std::filesystem::current_path(ignored);
  throw KoL::QuillaneException::internal(
      "bot mode writes its text logs to " + std::string(info_log_directory) + " in the resources folder " +
      KoL::to_notation(std::string_view(here.string())) +
      ", which has no such folder; start the proxy there once (it creates its folders) or create it");
}

FileDbSubmitFn failing_submitter(const char* what) {
  return [what](const std::string&, KoL::DbAction) { throw KoL::QuillaneException::internal(what); };
}

// Lets the queued log lines reach their files before the process ends, on every way out.
class DrainAtExit {
public:
  explicit DrainAtExit(LoggingAndGlobals& logging) : logging_(logging) {}
  ~DrainAtExit() { logging_.drain_for(KoL::shutdown_drain_bound); }
  DrainAtExit(const DrainAtExit&) = delete;
  DrainAtExit& operator=(const DrainAtExit&) = delete;

private:
  LoggingAndGlobals& logging_;
};

} // namespace

BotCredentials read_bot_credentials(const EnvReader& env) {
  BotCredentials credentials;
  credentials.username = required_variable(env, bot_username_variable);
  credentials.password_hash = required_variable(env, bot_password_hash_variable);
  return credentials;
}

KoL::PageHandle fetch_bot_page(const KoL::RefType& ref, const KoL::Uri& uri,
                               const std::optional<KoL::FormParams>& params) {
  return KoL::httpreq(ref, uri, params, true);
}

FileDbSubmitFn bot_log_submitter() { return failing_submitter("dblogstuff"); }
FileDbSubmitFn bot_state_submitter() { return failing_submitter("statestuff"); }

KoL::RefType make_bot_context(const LoggingAndGlobals& logging, const KoL::ServerSessionType& session,
                              const std::string& cookie, const std::string& user_agent,
                              const KoL::Uri& baseuri) {
  KoL::ConnectionType connection{cookie, user_agent, baseuri, session.page_lastrequest, "b",
                                 session.page_requestchan};
  KoL::RefType ref;
  ref.logstuff = KoL::LogRefStuff{logging.droplogchan, logging.logchan};
  ref.processingstuff = KoL::ProcessingRefStuff{fetch_bot_page, KoL::httpreq, await_api_status};
  ref.otherstuff = KoL::OtherRefStuff{std::move(connection), session.sessiondata};
  ref.state_valid = false;
  ref.globalstuff = logging.globals;
  ref.skip_printer = true;
  return ref;
}

void run_bot_mode(const std::string& script_path, const Scripting::ScriptHost& host) {
  // Steps 1-2: log queues, global record, and the session on the game's address.
  KoL::check_game_main_address(KoL::setting_value(KoL::game_main_address_setting));
  require_info_log_directory();
  const std::string game_address = KoL::game_main_address();
  LoggingAndGlobals logging = init_logging_and_globals();
  DrainAtExit drain(logging);
  const KoL::ServerSessionType session =
      create_server_session(logging.globals, game_address, bot_log_submitter(), bot_state_submitter());

  // Steps 3-4: credentials and login.
  const BotCredentials credentials = read_bot_credentials(KoL::get_env_setting);
  const std::string user_agent = make_bot_user_agent(script_path);
  const KoL::Uri baseuri = KoL::mkuri(game_address);
  const std::string cookie = KoL::log_in(user_agent, baseuri, credentials.username, credentials.password_hash);

  // Steps 5-6: the bot context, its first status, and the one script run; the run's
  // outcome is not ours to judge. A status load that fails is kept as the status outcome
  // and reaches the script only if it asks for the status.
  const KoL::RefType context = make_bot_context(logging, session, cookie, user_agent, baseuri);
  KoL::load_api_status(context, session.sessiondata.apistatus_mv->get(), KoL::try_load_api_status(context));
  Scripting::run_bot_script(host, context, script_path);
}

} // namespace Server
