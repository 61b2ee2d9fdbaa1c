#include "sql/sql.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <thread>

#include "sql/handles.hpp"

namespace sql {
namespace {

// Page buffers for the page caches of all connections together: a page of
// the file's default size and SQLite's header for it fit in one slot. SQLite
// links every slot into its free list as it starts, so the region, 4.3 MiB,
// is resident from then on.
constexpr int kPageSlots = 1024;
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kSlotBound = kPageSize + 512;  // beyond any header SQLite reports
alignas(16) unsigned char page_memory[kPageSlots * kSlotBound];

// Settings SQLite takes only before it starts up; once it has started (a test
// that opened a database earlier), each call is refused and changes nothing.
//
// - Its memory statistics take one process-wide mutex on every allocation
//   and free, which request threads then queue on. Nothing reads them, so
//   they are off.
// - The page caches of all connections draw their pages from one fixed
//   region instead of malloc. The size of each connection's cache stays
//   SQLite's default; what the region bounds is their sum: once it runs low,
//   a connection reuses the pages it no longer needs instead of taking more.
//   A reading connection reads the library's pages into its own cache, and
//   connections are opened on demand, so from malloc that sum grew with the
//   library times the number of connections at work at once, and the freed
//   pages of closed connections were left scattered through the heap.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0) return;
    const std::size_t slot = (kPageSize + static_cast<std::size_t>(header) + 15) / 16 * 16;
    if (slot > kSlotBound) return;
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, page_memory, static_cast<int>(slot), kPageSlots);
  });
}

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The pause before a connection tries again for a lock it could not have, by
// whom it waits for. SQLite's own handler sleeps 1, 2, 5 ... up to 100 ms at
// a time for everyone: the one writer committing sleeps a whole millisecond
// while it holds every reader out, a reader that missed a commit's end
// sleeps on for up to 100 ms, and a writer that has waited long looks only
// ten times a second while new ones, at their first short sleeps, take the
// lock before it.
//
// - A connection that holds the write lock and waits for readers to finish
//   so it can commit keeps every other connection out meanwhile. There is
//   only ever one, and a reader is done within a millisecond: it looks every
//   0.25 ms.
// - A plain read waits for a commit to end, a few milliseconds: from 0.5 ms
//   its pause doubles up to 8 ms.
// - A write (in this store every explicit transaction is one) waits for the
//   writers before it, possibly hundreds. It keeps SQLite's steps, which keep
//   a lock that comes free from standing idle (pauses any flatter left it
//   idle and answered fewer uploads on two cores), under a ceiling that
//   falls as it waits, from 100 ms to 10 ms after 3 s, so that an old waiter
//   is not left behind for good.
microseconds BusyStep(sqlite3* db, int count, std::chrono::steady_clock::duration waited) {
  if (sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE) return microseconds(250);
  if (sqlite3_get_autocommit(db) != 0) {
    return std::min(microseconds(500) * (1 << std::min(count, 10)), microseconds(8000));
  }
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const milliseconds step(kSteps[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kSteps) - 1)]);
  const milliseconds ceiling = waited >= milliseconds(3000)   ? milliseconds(10)
                               : waited >= milliseconds(2000) ? milliseconds(25)
                               : waited >= milliseconds(1000) ? milliseconds(50)
                                                              : milliseconds(100);
  return std::min(step, ceiling);
}

}  // namespace

Result<std::unique_ptr<Pool>> Pool::Open(std::string path) {
  ConfigureLibrary();
  std::unique_ptr<Pool> pool(new Pool(std::move(path)));
  auto handle = pool->OpenHandle();
  if (!handle) return std::unexpected(handle.error());

  // Asking for the library version proves the connection answers without
  // reading the file.
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2((*handle)->get(), "SELECT sqlite_version()", -1, &raw, nullptr);
  StatementHandle statement(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return std::unexpected(ErrorOf((*handle)->get(), rc));
  pool->version_ = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  pool->version_number_ = sqlite3_libversion_number();

  pool->Release(std::move(*handle));
  return pool;
}

Pool::Pool(std::string path) : path_(std::move(path)) {}

Pool::~Pool() = default;

Result<std::unique_ptr<ConnectionHandle>> Pool::OpenHandle() {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  auto handle = std::make_unique<ConnectionHandle>(db);
  if (rc != SQLITE_OK) return std::unexpected(ErrorOf(db, rc));
  // Neither setting touches the file, so opening never waits on a lock nor
  // reads the schema; synchronous needs the schema and is set at the first
  // statement (ConnectionHandle::SettleSynchronous).
  handle->WaitWhenBusy(kBusyTimeout);
  rc = sqlite3_exec(db, "PRAGMA locking_mode = NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(ErrorOf(db, rc));
  internal::ApplyTestSettings(db);
  return handle;
}

void ConnectionHandle::SettleSynchronous() {
  if (synchronous_set_ || sqlite3_get_autocommit(db_) == 0) return;
  WaitWhenBusy(std::chrono::milliseconds(0));
  synchronous_set_ =
      sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  WaitWhenBusy(kBusyTimeout);
}

void ConnectionHandle::WaitWhenBusy(std::chrono::milliseconds limit) {
  busy_limit_ = limit;
  sqlite3_busy_handler(db_, &ConnectionHandle::BusyWait, this);
}

int ConnectionHandle::BusyWait(void* handle, int count) {
  auto* self = static_cast<ConnectionHandle*>(handle);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) self->busy_since_ = now;
  const auto waited = now - self->busy_since_;
  if (waited >= self->busy_limit_) return 0;
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(BusyStep(self->db_, count, waited), self->busy_limit_ - waited));
  return 1;
}

Result<Connection> Pool::Acquire() {
  {
    std::lock_guard guard(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<ConnectionHandle> handle = std::move(idle_.back());
      idle_.pop_back();
      return Connection(this, std::move(handle));
    }
  }
  auto handle = OpenHandle();
  if (!handle) return std::unexpected(handle.error());
  return Connection(this, std::move(*handle));
}

std::size_t Pool::IdleCount() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

void Pool::Release(std::unique_ptr<ConnectionHandle> handle) {
  // A connection left inside a transaction would carry it into the next
  // operation; it is closed, which rolls the transaction back.
  if (sqlite3_get_autocommit(handle->get()) == 0) return;
  std::unique_ptr<ConnectionHandle> surplus;
  {
    std::lock_guard guard(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(handle));
    } else {
      surplus = std::move(handle);  // closed outside the lock
    }
  }
}

}  // namespace sql
