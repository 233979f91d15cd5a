// The tuning constants of the browser road: accepting connections, reading their requests,
// keeping answered sockets open for their browsers' close, the server sessions, the
// databases, and the shutdown. Each is the default of a parameter that tests shorten
// (AcceptLoopOptions, ShutdownBounds, LingerLimits, RequestTimeLimits, SessionCacheLimits,
// DatabaseOwnerOptions), so no path depends on waiting out one of these in a test.
//
// Every value says why it is what it is. A value nothing justifies does not belong here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace KoL {

// ---- Accepting -------------------------------------------------------------------------

// Browser connections served at once, each by a thread of its own. A browser opens at most
// six connections to one host, and a player with a few tabs, chat and scripts keeps a few
// dozen open; anything beyond this bound is a runaway client, and answering it at once
// keeps the proxy's threads and descriptors bounded: one descriptor per connection, so 128
// stay well under a desktop's default limit of 256, with room for the game connections, the
// databases and the sockets still lingering.
inline constexpr std::size_t max_browser_connections = 128;
// The listen backlog: the platform's usual maximum (SOMAXCONN is 128 on Linux before 5.4
// and on macOS), so that a burst of a browser's parallel connections is never refused.
inline constexpr int listen_backlog = 128;
// Threads that wait, idle, to serve the next connection. Eight clients hammering the proxy
// keep at most eight threads busy; twice that covers a browser's burst of parallel
// connections without starting threads, and a burst beyond it costs a thread start each.
inline constexpr int max_idle_acceptors = 16;
// How long an idle waiting thread stays before it retires (the thread that watches the
// listener never does): a player's pause between pages is seconds, so 30 s keeps the
// threads of a session, and a quiet proxy goes back to one waiting thread.
inline constexpr std::chrono::milliseconds acceptor_idle_timeout{30'000};
// Pause before accepting again after the process ran out of descriptors (or memory):
// accepting at once would spin on the same failure. A tenth of a second is short against a
// browser's patience and long against closing a few lingering sockets.
inline constexpr std::chrono::milliseconds accept_backoff{100};
// How long a connection may take to send its request while data files still load; the
// answer is the same whatever it sends, so a silent browser holds a thread only briefly.
inline constexpr std::chrono::milliseconds not_ready_read_timeout{2'000};

// ---- Reading the request ---------------------------------------------------------------

// How long a browser may take to send its request head. Above the 10 s after which
// browsers give up a connection they opened ahead of need, so such a connection is closed
// by the browser, not cut off under a request it is just sending; short enough that a
// connection which sends nothing, or a byte now and then, gives its place back soon.
inline constexpr std::chrono::milliseconds browser_head_deadline{15'000};
// The body's own deadline, from the end of the head: game forms are a few kilobytes and
// arrive in milliseconds on any network a player uses; 30 s also covers a slow upload.
inline constexpr std::chrono::milliseconds browser_body_deadline{30'000};

// ---- Keeping an answered socket open until its browser closes it -----------------------
// A socket closed with unread bytes answers them with a reset, and a reset can make the
// browser throw away the answer it was still reading. So after the answer our sending side
// is shut, and the socket stays open, dropping what arrives, until the browser closes too.

// Without input for this long, the browser has nothing more on its way: what a browser
// sends after an answer (a request it sent early, the rest of a body) follows within a
// round trip, under a millisecond on loopback and tens of milliseconds on a LAN.
inline constexpr std::chrono::milliseconds linger_idle{50};
// The longest any socket is kept, whatever arrives. Also the wait for a browser that
// connected just before the proxy refused it (busy, shutting down) and has not yet sent its
// request: it sends within a round trip of its connect.
inline constexpr std::chrono::milliseconds linger_total{1'000};
// What a kept socket may drop at most: far above any request a browser sends early.
inline constexpr std::uint64_t linger_max_bytes = 1024 * 1024;
// A refused body is still on its way: the socket may drop this much of it, for this long,
// so that the browser reads the refusal instead of a reset. Dropping needs no memory, and
// 64 MiB in 5 s is a fast local upload.
inline constexpr std::uint64_t refused_body_linger_max_bytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds refused_body_linger_total{5'000};
// Sockets kept at once, at most: each is a descriptor. Beyond it a socket is closed at once
// (a reset risked rather than descriptors run out). Browsers close within milliseconds of
// the answer, so even 8,000 pages/s keep only a few dozen.
inline constexpr std::size_t max_lingering_sockets = 64;
// How often the lingering sockets are looked at while any is kept. A look is one read per
// socket and no wake-up per browser close; small against linger_idle, so a socket is closed
// within a few milliseconds of its browser's close or of its limit. A set half full is
// looked at at once, so a burst fills it only when its browsers do not close.
inline constexpr std::chrono::milliseconds linger_sweep_period{5};

// ---- Shutdown --------------------------------------------------------------------------

// How long the requests in flight at shutdown may take to finish, from the shutdown page,
// before the queues are drained all the same. A page is a game request, a script run and a
// status load: well under a second each, and the serial worker may hold a few of them; a
// slow or silent game does not stretch it.
inline constexpr std::chrono::milliseconds shutdown_requests_bound{10'000};
// How long the log and database queues may take to drain: a group commit of the page-load
// rows takes milliseconds, a few thousand queued lines well under a second.
inline constexpr std::chrono::milliseconds shutdown_drain_bound{5'000};
// How long shutdown waits for the connection handshakes under way once new attempts are
// dropped: far longer than a loopback round trip (tens of microseconds).
inline constexpr std::chrono::milliseconds handshake_grace{20};

// ---- Server sessions -------------------------------------------------------------------

// How many server sessions stay live. A player has one game session per browser, a few
// when several characters play at once, plus the one of requests without a session
// cookie; 16 leaves ample room. Each live session may keep two game connections with a
// reader thread each, so the bound also keeps threads and descriptors far below a
// 256-descriptor limit, however many session cookies arrive.
inline constexpr std::size_t max_live_sessions = 16;
// How long a session may go unused before it is ended. A player reads a page for minutes;
// after half an hour without a request the session is rebuilt on the next one (its
// character state then loads again from the database and the game).
inline constexpr std::chrono::milliseconds max_session_idle{1'800'000};

// ---- Databases -------------------------------------------------------------------------

// How often a log whose database cannot be opened (its folder or file left to another user
// by a run under sudo, a directory in its place) tries the open again while its rows are
// lost. A failing open costs only a few system calls, but it would otherwise run for every
// page; a second is nothing against the time a player takes to mend the folder, and loses
// at most the rows of the second after the mend.
inline constexpr std::chrono::milliseconds database_reopen_interval{1'000};

} // namespace KoL
