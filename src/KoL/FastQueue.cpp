// The fast pipelined request queue: one worker thread "HTTPlow:connchan" writes jobs on the
// current connection, one reader thread "HTTPlow:run" per connection answers them in order.
//
// Locking: the queue's state mailbox (the current connection, or the failure of the last
// connect) is the only lock. Requests are written and queued on a connection's pending
// channel only while it is held, so the order of a pending channel is the order of writing,
// and whoever holds it sees a complete pending channel. A reader takes it only to replace a
// connection; its per-response bookkeeping (last activity) lives in its own connection.
#include "KoL/FastQueue.hpp"

#include "KoL/Console.hpp"
#include "KoL/HttpLowlevel.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ResponseReader.hpp"
#include "KoL/Util.hpp"

#include <atomic>
#include <optional>
#include <variant>
#include <vector>

namespace KoL {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One entry of a connection's pending channel: a job with the outcome of writing it, or
// the end marker (no job) after which the reader stops.
struct PendingEntry {
  std::optional<ServerJob> job;
  int number = 0;               // the request's count on its connection, from 1
  bool written = false;         // number <= the per-connection limit and the write was tried
  std::exception_ptr write_failure;
};

// One connection. Owned jointly by the queue state (while current) and its reader.
struct Connection {
  explicit Connection(std::unique_ptr<FastLink> link_, SteadyTime opened)
      : link(std::move(link_)), last_activity(opened) {}

  // Constant after construction.
  const std::unique_ptr<FastLink> link;
  // Written only while the queue state is held; read by this connection's reader.
  Channel<PendingEntry> pending;
  // Changed only by atomic increment.
  std::atomic<int> counter{0};
  // Written by this connection's reader, read by the worker.
  std::atomic<SteadyTime> last_activity;
};
using ConnectionRef = std::shared_ptr<Connection>;

// The queue state: the current connection, or the failure of the last connect.
using QueueState = std::variant<std::exception_ptr, ConnectionRef>;

void answer(const ServerJob& job, ServerJobResult result) {
  // A result box receives one result; a second answer would be a fault of ours.
  job.result->try_put(std::move(result));
}

void answer_failure(const ServerJob& job, const std::exception_ptr& failure) {
  answer(job, ServerJobResult::failed(failure));
}

std::string job_label(const ServerJob& job) { return mask_secret_query(job.request.uri); }

} // namespace

struct FastQueue::Core {
  Core(FastConnector connect_, FastQueueOptions options_)
      : connect(std::move(connect_)), options(std::move(options_)),
        state(QueueState(std::make_exception_ptr(
            QuillaneException::internal("Not connected to server")))) {}

  SteadyTime now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  // Constant after construction.
  const FastConnector connect;
  const FastQueueOptions options;

  Channel<ServerJob> jobs;  // producers write, the worker reads
  Mailbox<QueueState> state; // full except while one thread works on the state
};

namespace {

using Core = FastQueue::Core;

// Takes the state mailbox for one step and always puts a state back.
class StateHold {
public:
  explicit StateHold(Core& core) : core_(core), state_(core.state.take()) {}
  ~StateHold() { core_.state.put(std::move(state_)); }
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;

  QueueState& state() { return state_; }
  ConnectionRef connection() const {
    const auto* conn = std::get_if<ConnectionRef>(&state_);
    return conn ? *conn : nullptr;
  }

private:
  Core& core_;
  QueueState state_;
};

void reader_loop(const std::shared_ptr<Core>& core, const ConnectionRef& conn);

// Opens a new connection and starts its reader. Throws the reason it could not.
ConnectionRef connect(const std::shared_ptr<Core>& core) {
  const SteadyTime opened = core->now();
  auto conn = std::make_shared<Connection>(core->connect(), opened);
  fork_labelled("HTTPlow:run", [core, conn] { reader_loop(core, conn); });
  return conn;
}

// Writes the job on `conn` (when still within the limit) and queues it for the reader.
// Caller holds the queue state. Never waits for a response and never throws.
void send(Core& core, Connection& conn, ServerJob job) {
  PendingEntry entry;
  entry.number = ++conn.counter;
  entry.written = entry.number <= core.options.max_requests_per_connection;
  if (entry.written) {
    try {
      log_http_action("HTTP asking: " + job_label(job),
                      [&] { conn.link->send_request(job.request); });
    } catch (...) {
      entry.write_failure = std::current_exception();
    }
  }
  entry.job = std::move(job);
  conn.pending.write(std::move(entry));
}

// The end marker: the reader answers what is queued before it, then stops.
void retire(Connection& conn) { conn.pending.write(PendingEntry{}); }

// Everything queued on the connection up to its end marker. Caller holds the queue state,
// so nothing more can arrive.
std::vector<PendingEntry> drain(Connection& conn) {
  std::vector<PendingEntry> out;
  while (auto entry = conn.pending.try_read()) {
    if (!entry->job) break;
    out.push_back(std::move(*entry));
  }
  return out;
}

std::exception_ptr not_resent_failure(const ServerJob& job) {
  return std::make_exception_ptr(QuillaneException::network(
      "connection to the game server lost before the answer to " +
      method_word(job.request.method) + " " + job_label(job) +
      " arrived; the request may have reached the game and is not sent again"));
}

// Moves the jobs outstanding on `old_conn` to another connection. `old_conn` is the
// queue's current connection, or one that was retired before. Caller holds the state.
void move_outstanding(const std::shared_ptr<Core>& core, StateHold& hold,
                      const ConnectionRef& old_conn, std::vector<PendingEntry> outstanding) {
  for (auto& entry : drain(*old_conn)) outstanding.push_back(std::move(entry));
  old_conn->link->shutdown();

  // Requests that may have reached the game are not sent twice unless that is harmless.
  std::vector<ServerJob> resend;
  for (auto& entry : outstanding) {
    const bool may_have_arrived = entry.written;
    if (may_have_arrived && !may_resend(entry.job->request))
      answer_failure(*entry.job, not_resent_failure(*entry.job));
    else
      resend.push_back(std::move(*entry.job));
  }

  const bool was_current = hold.connection() == old_conn;
  ConnectionRef target = was_current ? nullptr : hold.connection();
  if (!target && (was_current || !resend.empty())) {
    try {
      target = connect(core);
    } catch (...) {
      const auto failure = std::current_exception();
      for (const auto& job : resend) answer_failure(job, failure);
      hold.state() = failure; // the next job tries a new connection
      return;
    }
    hold.state() = target;
    // A queue being shut down gets no new long-lived reader.
    if (core->jobs.closed()) retire(*target);
  }
  for (auto& job : resend) send(*core, *target, std::move(job));
}

// `taken`: entries the reader already took off the pending channel and did not answer.
void replace_connection(const std::shared_ptr<Core>& core, const ConnectionRef& conn,
                        std::vector<PendingEntry> taken = {}) {
  StateHold hold(*core);
  move_outstanding(core, hold, conn, std::move(taken));
}

enum class Verdict { Keep, Exhausted, Failed, Closed };

void reader_loop(const std::shared_ptr<Core>& core, const ConnectionRef& conn) {
  for (;;) {
    std::optional<PendingEntry> entry = conn->pending.read();
    if (!entry || !entry->job) return; // end marker: retired, nothing more is ours
    const ServerJob& job = *entry->job;

    if (!entry->written && !entry->write_failure) {
      // Never written (beyond the limit): it and everything behind it move on.
      std::vector<PendingEntry> taken;
      taken.push_back(std::move(*entry));
      replace_connection(core, conn, std::move(taken));
      return;
    }

    Verdict verdict = Verdict::Keep;
    if (entry->write_failure) {
      answer_failure(job, entry->write_failure);
      verdict = Verdict::Failed;
    } else {
      try {
        HttpResponse response = log_http_action("HTTP reading: " + job_label(job), [&] {
          return conn->link->read_response(job.request);
        });
        const bool ends = response_ends_connection(job.request, response);
        // Stamp the arrival before the waiter hears of it, so a job sent after this answer
        // measures its idle gap from the answer, never from a later moment.
        conn->last_activity.store(core->now());
        ServerReply reply{job.uri, response.body, header_pairs(response.headers),
                          response.code.number(), std::move(response)};
        answer(job, ServerJobResult::replied(std::move(reply)));
        if (ends) verdict = Verdict::Closed;
      } catch (...) {
        answer_failure(job, std::current_exception());
        verdict = Verdict::Failed;
      }
    }
    if (entry->number >= core->options.max_requests_per_connection) verdict = Verdict::Exhausted;

    switch (verdict) {
    case Verdict::Keep:
      continue;
    case Verdict::Exhausted:
      break;
    case Verdict::Failed:
      console_line("WARNING: no headers from server, closing connection");
      break;
    case Verdict::Closed:
      console_line("WARNING: server closed connection");
      break;
    }
    replace_connection(core, conn);
    return;
  }
}

void worker_pass(const std::shared_ptr<Core>& core, ServerJob job) {
  StateHold hold(*core);
  try {
    ConnectionRef conn = hold.connection();
    if (conn) {
      const auto idle = core->now() - conn->last_activity.load();
      if (idle > core->options.max_idle) {
        retire(*conn);
        conn = nullptr;
      }
    }
    if (!conn) {
      try {
        conn = connect(core);
        hold.state() = conn;
      } catch (...) {
        hold.state() = std::current_exception(); // the next job tries again
        answer_failure(job, std::current_exception());
        return;
      }
    }
    send(*core, *conn, std::move(job));
  } catch (...) {
    // Only a fault of ours gets here; the job must still be answered.
    if (job.result) answer_failure(job, std::current_exception());
  }
}

void worker_loop(const std::shared_ptr<Core>& core) {
  while (auto job = core->jobs.read()) worker_pass(core, std::move(*job));
  // The queue is gone: let the current connection's reader finish and stop.
  StateHold hold(*core);
  if (auto conn = hold.connection()) retire(*conn);
}

bool has_token(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& header : headers) {
    if (!iequals(header.name, name)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool body_runs_to_close(const HttpRequest& request, const HttpResponse& response) {
  const int code = response.code.number();
  if (request.method.kind == MethodKind::HEAD) return false;
  if (code < 200 || code == 204 || code == 205 || code == 304 || code == 305) return false;
  return !find_header(response.headers, "Transfer-Encoding") &&
         !find_header(response.headers, "Content-Length");
}

// The plain instance's pipelined connection.
class PlainFastLink final : public FastLink {
public:
  explicit PlainFastLink(std::unique_ptr<PlainConnection> conn) : conn_(std::move(conn)) {}
  ~PlainFastLink() override { conn_->shutdown(); }

  void send_request(const HttpRequest& request) override {
    conn_->connPut(render_request_head(request));
    conn_->connPut(request.body);
    conn_->connFlush();
  }

  HttpResponse read_response(const HttpRequest& request) override {
    ReadResult<ParsedHead> head = log_http_action("HTTP head", [&]() -> ReadResult<ParsedHead> {
      auto lines = read_response_head(*conn_);
      if (auto* failure = std::get_if<ReadFailure>(&lines)) return *failure;
      return parse_response_head(std::get<std::vector<std::string>>(lines));
    });
    // The request went out whole before the read: an interim 100 is only skipped, and a
    // 417 is not answered by sending the request again in the middle of the pipeline.
    auto result = log_http_action("HTTP body", [&] {
      return read_response_body(*conn_, /*retry_allowed=*/false, /*body_sent=*/true,
                                std::move(head), request);
    });
    if (auto* failure = std::get_if<ReadFailure>(&result))
      throw QuillaneException::internal(display_text(*failure));
    return std::get<HttpResponse>(std::move(result));
  }

  void shutdown() override { conn_->shutdown(); }

private:
  const std::unique_ptr<PlainConnection> conn_;
};

} // namespace

bool response_ends_connection(const HttpRequest& request, const HttpResponse& response) {
  if (has_token(response.headers, "Connection", "close")) return true;
  if (message_version(response.headers) != default_http_version &&
      !has_token(response.headers, "Connection", "keep-alive"))
    return true;
  return body_runs_to_close(request, response);
}

std::unique_ptr<FastLink> make_plain_fast_link(const std::string& server_base) {
  return std::make_unique<PlainFastLink>(open_fast_connection(server_base));
}

FastQueue::FastQueue(FastConnector connect, FastQueueOptions options)
    : core_(std::make_shared<Core>(std::move(connect), std::move(options))) {
  fork_labelled("HTTPlow:connchan", [core = core_] { worker_loop(core); });
}

FastQueue::~FastQueue() { core_->jobs.close(); }

void FastQueue::submit(ServerJob job) {
  if (!core_->jobs.write(job))
    answer_failure(job, std::make_exception_ptr(QuillaneException::internal("request queue closed")));
}

std::chrono::milliseconds FastQueue::result_wait_limit() const {
  return core_->options.result_wait_limit;
}

std::shared_ptr<RequestQueue> connchan(const std::string& server_base) {
  return std::make_shared<FastQueue>([server_base] { return make_plain_fast_link(server_base); });
}

} // namespace KoL
