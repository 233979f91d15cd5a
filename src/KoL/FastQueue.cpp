// The fast pipelined request queue: the submitting thread writes each job on the current
// connection, and one reader thread "HTTPlow:run" per connection answers them in order.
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
#include "KoL/TextLog.hpp"
#include "KoL/Util.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>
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
  // Already sent once more because its connection was found closed before its answer.
  bool resent_after_close = false;
};

// One connection. Owned jointly by the queue state (while current) and its reader.
struct Connection {
  explicit Connection(std::unique_ptr<FastLink> link_, SteadyTime opened)
      : link(std::move(link_)), last_activity(opened) {}

  // Constant after construction.
  const std::unique_ptr<FastLink> link;
  // Written only while the queue state is held; read by this connection's reader.
  Channel<PendingEntry> pending;
  // Changed only by atomic increment: requests queued on it (counter, by the submitter)
  // and entries the reader has finished reading (answered). Equal when no answer is due;
  // the reader's increment comes after its last use of the stream for that answer.
  std::atomic<int> counter{0};
  std::atomic<int> answered{0};
  // Written by this connection's reader, read by submitters.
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

// The request as console lines and failure texts show it: secret fields (passwords, the
// form token "pwd") masked as in the text logs.
std::string job_label(const ServerJob& job) { return mask_logged_text(job.request.uri); }

std::string job_words(const ServerJob& job) { return method_word(job.request.method) + " " + job_label(job); }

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

  Mailbox<QueueState> state; // full except while one thread works on the state
  // Set once, while the state is held; after that no job is written.
  std::atomic<bool> closed{false};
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

// Writes the jobs on `conn` (those still within the limit), in one write when the link
// buffers, and queues them for the reader in that order. Caller holds the queue state.
// Never waits for a response and never throws.
void send_all(Core& core, Connection& conn, std::vector<ServerJob> jobs, bool resent_after_close = false) {
  std::vector<PendingEntry> entries;
  entries.reserve(jobs.size());
  bool buffered = false;
  for (ServerJob& job : jobs) {
    PendingEntry entry;
    entry.number = ++conn.counter;
    entry.written = entry.number <= core.options.max_requests_per_connection;
    entry.resent_after_close = resent_after_close;
    if (entry.written) {
      try {
        log_http_action("HTTP asking: " + job_label(job), [&] {
          if (jobs.size() == 1) {
            conn.link->send_request(job.request);
          } else {
            conn.link->write_request(job.request);
            buffered = true;
          }
        });
      } catch (...) {
        entry.write_failure = std::current_exception();
      }
    }
    entry.job = std::move(job);
    entries.push_back(std::move(entry));
  }
  if (buffered) {
    try {
      conn.link->flush();
    } catch (...) {
      // What was buffered may have left in part: each job counts as not sent.
      const std::exception_ptr failure = std::current_exception();
      for (PendingEntry& entry : entries)
        if (entry.written && !entry.write_failure) entry.write_failure = failure;
    }
  }
  // No answer will come for a job that was not written: a reader waiting on the stream
  // must look at the queue now.
  bool answer_expected = true;
  for (const PendingEntry& entry : entries)
    if (!entry.written || entry.write_failure) answer_expected = false;
  for (PendingEntry& entry : entries) conn.pending.write(std::move(entry));
  if (!answer_expected) conn.link->wake_input_wait();
}

void send(Core& core, Connection& conn, ServerJob job, bool resent_after_close = false) {
  std::vector<ServerJob> jobs;
  jobs.push_back(std::move(job));
  send_all(core, conn, std::move(jobs), resent_after_close);
}

// The end marker: the reader answers what is queued before it, then stops.
void retire(Connection& conn) {
  conn.pending.write(PendingEntry{});
  conn.link->wake_input_wait();
}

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
      "connection to the game server lost before the answer to " + job_words(job) +
      " arrived; the request may have reached the game and is not sent again"));
}

std::exception_ptr unmatched_failure(const ServerJob& job, const std::string& unreadable) {
  return std::make_exception_ptr(QuillaneException::network(
      "connection to the game server ended: the answer to " + unreadable +
      " could not be read, so the answer to " + job_words(job) +
      " sent behind it on the same connection cannot be told apart; it is not used"));
}

// Why a connection is replaced, as far as the jobs still outstanding on it care.
struct Replacement {
  // Set when an answer could not be read: the text of its request. Every job written
  // behind it fails, whatever its method.
  std::optional<std::string> unreadable;
  // An answer announced the close: the server has not processed what was written behind
  // it, so every such job is sent again, whatever its method.
  bool closed_by_answer = false;
};

// Moves the jobs outstanding on `old_conn` to another connection. `old_conn` is the
// queue's current connection, or one that was retired before. Caller holds the state.
void move_outstanding(const std::shared_ptr<Core>& core, StateHold& hold, const ConnectionRef& old_conn,
                      std::vector<PendingEntry> outstanding, const Replacement& why) {
  for (auto& entry : drain(*old_conn)) outstanding.push_back(std::move(entry));
  old_conn->link->shutdown();

  // Requests that may have reached the game are not sent twice unless that is harmless.
  std::vector<PendingEntry> resend;
  for (auto& entry : outstanding) {
    const ServerJob& job = *entry.job;
    const bool may_have_arrived = entry.written && !why.closed_by_answer;
    if (entry.written && why.unreadable)
      answer_failure(job, unmatched_failure(job, *why.unreadable));
    else if (may_have_arrived && !may_resend(job.request))
      answer_failure(job, not_resent_failure(job));
    else
      resend.push_back(std::move(entry));
  }

  // A closed queue has no current connection; it only finishes the jobs it has.
  const bool was_current = hold.connection() == old_conn;
  ConnectionRef target = was_current ? nullptr : hold.connection();
  if (!target && (was_current || !resend.empty())) {
    try {
      target = connect(core);
    } catch (...) {
      const auto failure = std::current_exception();
      for (const auto& entry : resend) answer_failure(*entry.job, failure);
      if (!core->closed) hold.state() = failure; // the next job tries a new connection
      return;
    }
    if (!core->closed) hold.state() = target;
  }
  for (auto& entry : resend) send(*core, *target, std::move(*entry.job), entry.resent_after_close);
  // Its reader answers the jobs just sent, then ends.
  if (core->closed && target) retire(*target);
}

// `taken`: entries the reader already took off the pending channel and did not answer.
void replace_connection(const std::shared_ptr<Core>& core, const ConnectionRef& conn,
                        std::vector<PendingEntry> taken = {}, const Replacement& why = {}) {
  StateHold hold(*core);
  move_outstanding(core, hold, conn, std::move(taken), why);
}

// Reads the answer to `job` on `conn`: the response, or how and why it could not be read.
std::variant<HttpResponse, FastReadFailure> read_answer(const Connection& conn, const ServerJob& job) {
  const std::string label = "HTTP reading: " + job_label(job);
  std::variant<HttpResponse, FastReadFailure> read;
  try {
    read = conn.link->read_response(job.request);
  } catch (...) {
    read = FastReadFailure{ReadFault::Broken, std::current_exception()};
  }
  if (const auto* failure = std::get_if<FastReadFailure>(&read))
    report_http_step_failure(label, failure->failure);
  return read;
}

enum class Verdict { Keep, Exhausted, Failed, Closed };

// How long a reader with nothing to answer waits on the stream before it waits for its
// next job instead. Under load the next request goes out well within it.
constexpr std::chrono::milliseconds input_wait_limit{100};

// The next entry of the connection, waiting for it when there is none. Every answer has
// its job queued before the answer is read, so a reader with nothing queued can wait on the
// stream: the answer to the next request then wakes it directly, and the submitter needn't.
// A job queued without an answer to come (not written, or its write failed) and the end
// marker end that wait early. An answer may arrive before its job is queued; the reader
// then waits for the job as before.
std::optional<PendingEntry> next_entry(Connection& conn) {
  if (auto entry = conn.pending.try_read()) return entry;
  if (conn.link->wait_for_input(input_wait_limit)) {
    if (auto entry = conn.pending.try_read()) return entry;
  }
  return conn.pending.read();
}

void reader_loop(const std::shared_ptr<Core>& core, const ConnectionRef& conn) {
  for (;;) {
    std::optional<PendingEntry> entry = next_entry(*conn);
    if (!entry || !entry->job) return; // end marker: retired, nothing more is ours
    const ServerJob& job = *entry->job;

    if (!entry->written && !entry->write_failure) {
      // Never written (beyond the limit): it and everything behind it move on.
      std::vector<PendingEntry> taken;
      taken.push_back(std::move(*entry));
      replace_connection(core, conn, std::move(taken));
      return;
    }

    const bool last_allowed = entry->number >= core->options.max_requests_per_connection;
    Verdict verdict = Verdict::Keep;
    Replacement why;
    std::vector<PendingEntry> taken;
    std::optional<FastReadFailure> failed;
    if (entry->write_failure) {
      // Nothing of its answer can have arrived: as good as a connection found closed.
      failed = FastReadFailure{ReadFault::ClosedBeforeAnswer, entry->write_failure};
    } else {
      auto read = read_answer(*conn, job);
      conn->answered.fetch_add(1); // done with the stream for this entry
      if (auto* response = std::get_if<HttpResponse>(&read)) {
        const bool ends = response_ends_connection(job.request, *response);
        why.closed_by_answer = response_announces_close(*response);
        // Stamp the arrival before the waiter hears of it, so a job sent after this answer
        // measures its idle gap from the answer, never from a later moment.
        conn->last_activity.store(core->now());
        // The body is moved (braced members initialise in order), not copied a second time.
        ServerReply reply{job.uri, std::move(response->body), header_pairs(response->headers),
                          response->code.number(), std::move(*response)};
        answer(job, ServerJobResult::replied(std::move(reply)));
        if (ends) verdict = Verdict::Closed;
      } else {
        failed = std::get<FastReadFailure>(std::move(read));
      }
    }
    if (failed) {
      verdict = Verdict::Failed;
      const bool send_again = failed->fault == ReadFault::ClosedBeforeAnswer &&
                              may_resend(job.request) && !entry->resent_after_close;
      if (send_again) {
        // The game closed the kept connection before this request reached it: once more,
        // on a fresh connection, ahead of the jobs behind it.
        entry->resent_after_close = true;
        entry->write_failure = nullptr;
        taken.push_back(std::move(*entry));
      } else {
        if (failed->fault == ReadFault::Unreadable) why.unreadable = job_words(job);
        answer_failure(job, failed->failure);
      }
    }
    if (last_allowed) verdict = Verdict::Exhausted;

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
    replace_connection(core, conn, std::move(taken), why);
    return;
  }
}

// Whether the kept connection may carry the next request. Caller holds the queue state.
// Only a connection that has been idle is asked whether the game closed it meanwhile (a
// game's keep-alive timeout is often shorter than ours, and a request written on a closed
// connection never reaches the game); a busy one costs no system call. A close that comes
// after this check is the reader's to find.
bool still_usable(const Core& core, Connection& conn) {
  const auto idle = core.now() - conn.last_activity.load();
  if (idle > core.options.max_idle) return false;
  if (idle < core.options.closed_check_idle) return true;
  // With an answer due the reader owns the stream, and readable bytes are that answer.
  if (conn.answered.load() != conn.counter.load()) return true;
  return !conn.link->closed_while_idle();
}

void submit_jobs(const std::shared_ptr<Core>& core, std::vector<ServerJob> jobs) {
  StateHold hold(*core);
  try {
    if (core->closed) {
      for (const ServerJob& job : jobs) answer_failure(job, queue_closed_failure());
      return;
    }
    ConnectionRef conn = hold.connection();
    if (conn && !still_usable(*core, *conn)) {
      retire(*conn); // its reader answers what is still queued for it, then ends
      conn = nullptr;
    }
    if (!conn) {
      try {
        conn = connect(core);
        hold.state() = conn;
      } catch (...) {
        hold.state() = std::current_exception(); // the next job tries again
        for (const ServerJob& job : jobs) answer_failure(job, std::current_exception());
        return;
      }
    }
    send_all(*core, *conn, std::move(jobs));
  } catch (...) {
    // Only a fault of ours gets here; every job must still be answered (a second answer
    // to one already answered is ignored by its box).
    for (const ServerJob& job : jobs)
      if (job.result) answer_failure(job, std::current_exception());
  }
}

void close_queue(Core& core) {
  StateHold hold(core);
  if (core.closed) return;
  core.closed = true;
  // The reader answers what is already written, then stops; the connection goes with it.
  if (auto conn = hold.connection()) retire(*conn);
  hold.state() = queue_closed_failure();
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

// The reading side of a connection, counting the bytes taken from it, so that a failed
// read can tell whether any byte of the answer had arrived.
class CountingReader final : public ConnFunctionsBundle {
public:
  explicit CountingReader(PlainConnection& conn) : conn_(conn) {}

  std::string connGetBlock(std::int64_t count) override {
    std::string block = conn_.connGetBlock(count);
    seen_ += block.size();
    return block;
  }
  std::optional<std::string> connGetLine() override {
    auto line = conn_.connGetLine();
    if (line) seen_ += line->size();
    return line;
  }
  void connPut(std::string_view text) override { conn_.connPut(text); }
  void connFlush() override { conn_.connFlush(); }
  std::string connGetContents() override {
    std::string contents = conn_.connGetContents();
    seen_ += contents.size();
    return contents;
  }

  bool any_byte() const { return seen_ > 0; }

private:

  PlainConnection& conn_;
  std::size_t seen_ = 0; // only the reader thread
};

FastReadFailure classify(const ReadFailure& failure, bool any_byte) {
  ReadFault fault = ReadFault::Broken;
  if (failure.kind == ReadFailure::Kind::ErrorParse || failure.kind == ReadFailure::Kind::ErrorMisc)
    fault = ReadFault::Unreadable;
  else if (!any_byte)
    fault = ReadFault::ClosedBeforeAnswer;
  return {fault, std::make_exception_ptr(QuillaneException::internal(display_text(failure)))};
}

// The plain instance's pipelined connection.
class PlainFastLink final : public FastLink {
public:
  explicit PlainFastLink(std::unique_ptr<PlainConnection> conn)
      : conn_(std::move(conn)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~PlainFastLink() override { conn_->shutdown(); }

  void send_request(const HttpRequest& request) override {
    write_request(request);
    flush();
  }

  void write_request(const HttpRequest& request) override {
    conn_->connPut(render_request_head(request));
    conn_->connPut(request.body);
  }

  void flush() override { conn_->connFlush(); }

  std::variant<HttpResponse, FastReadFailure> read_response(const HttpRequest& request) override {
    CountingReader stream(*conn_);
    try {
      ReadResult<ParsedHead> head = log_http_action("HTTP head", [&]() -> ReadResult<ParsedHead> {
        // A head without a status line fails here: the stream is then out of step with the
        // requests, and reading on could hand the next request's answer to this one.
        return parse_response_head(read_response_head(stream));
      });
      // The request went out whole before the read: an interim 100 is only skipped, and a
      // 417 is not answered by sending the request again in the middle of the pipeline.
      auto result = log_http_action("HTTP body", [&] {
        return read_response_body(stream, /*retry_allowed=*/false, /*body_sent=*/true, std::move(head),
                                  request);
      });
      if (auto* failure = std::get_if<ReadFailure>(&result)) return classify(*failure, stream.any_byte());
      return std::get<HttpResponse>(std::move(result));
    } catch (const std::system_error&) {
      // A reset or a refused write: the game closed the connection.
      const ReadFault fault = stream.any_byte() ? ReadFault::Broken : ReadFault::ClosedBeforeAnswer;
      return FastReadFailure{fault, std::current_exception()};
    } catch (...) {
      return FastReadFailure{ReadFault::Broken, std::current_exception()};
    }
  }

  void shutdown() override { conn_->shutdown(); }

  bool wait_for_input(std::chrono::milliseconds limit) override {
    if (!wake_) return false;
    // Bytes already read from the socket would never wake a wait on it.
    if (conn_->has_buffered_input()) return true;
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      (void)!::read(wake_.fd(), &count, sizeof count);
    }
    return true;
  }

  void wake_input_wait() override {
    if (!wake_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.fd(), &one, sizeof one);
  }

  bool closed_while_idle() override {
    // Bytes taken from the socket that no request asked for: the stream is out of step.
    if (conn_->has_buffered_input()) return true;
    // The game's end of the stream (or a reset, or stray bytes) shows as a ready socket;
    // a poll that fails cannot tell, and a fresh connection is always safe.
    pollfd fd{conn_->fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) != 0;
  }

private:
  const std::unique_ptr<PlainConnection> conn_;
  const UniqueFd wake_; // none when no eventfd could be had: the reader then waits for jobs
};

} // namespace

bool response_announces_close(const HttpResponse& response) {
  if (has_token(response.headers, "Connection", "close")) return true;
  return message_version(response.headers) != default_http_version &&
         !has_token(response.headers, "Connection", "keep-alive");
}

bool response_ends_connection(const HttpRequest& request, const HttpResponse& response) {
  return response_announces_close(response) || body_runs_to_close(request, response);
}

std::unique_ptr<FastLink> make_plain_fast_link(const std::string& server_base) {
  return std::make_unique<PlainFastLink>(open_fast_connection(server_base));
}

FastQueue::FastQueue(FastConnector connect, FastQueueOptions options)
    : core_(std::make_shared<Core>(std::move(connect), std::move(options))) {}

FastQueue::~FastQueue() { close(); }

void FastQueue::submit(ServerJob job) {
  std::vector<ServerJob> jobs;
  jobs.push_back(std::move(job));
  submit_jobs(core_, std::move(jobs));
}

void FastQueue::submit_all(std::vector<ServerJob> jobs) {
  if (!jobs.empty()) submit_jobs(core_, std::move(jobs));
}

void FastQueue::close() { close_queue(*core_); }

std::chrono::milliseconds FastQueue::result_wait_limit() const {
  return core_->options.result_wait_limit;
}

std::shared_ptr<RequestQueue> connchan(const std::string& server_base) {
  return std::make_shared<FastQueue>([server_base] { return make_plain_fast_link(server_base); });
}

} // namespace KoL
