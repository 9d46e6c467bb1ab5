// Options of jemalloc, the programs' allocator, read when it starts (the
// MALLOC_CONF environment variable still overrides them).
//
// The reading threads of a run make and free items at a high rate; by
// default jemalloc keeps freed pages for 10 s before giving them back, which
// at 300 MB/s of source held more memory than the run's live data (290 MB
// against 143 MB at 400,000 mails). A second gives them back as soon, with
// the same speed.
extern "C" {
// NOLINTNEXTLINE: jemalloc looks for this very name.
const char* malloc_conf = "dirty_decay_ms:1000";
}
