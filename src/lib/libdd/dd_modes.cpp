// The mode table: one descriptor per mode, in mode-number order (dd_modes.h).
#include "libdd/dd_modes.h"

#include "libdd/dd_int.h"

namespace {

// A row of zeros and null functions for mode number m.
constexpr dd_mode_desc blank(int32_t m) {
  dd_mode_desc d{};
  d.mode = m;
  return d;
}

// clang-format off
constexpr dd_mode_desc k_modes[] = {
    {.mode = DD_MODE_COPY, .name = "copy", .done_word = "copied",
     .need_in = 1, .need_out = 1, .copies = 1, .compares = 0, .own_buffers = 1, .sized_by_out = 0,
     .out_open = 0, .progress_count = nullptr, .sync_report = 0,
     .prepare = nullptr, .print_start = dd_copy_print_start, .start = nullptr, .print_ctx = nullptr,
     .open_in = nullptr, .open_out = nullptr, .open_both = nullptr, .sizes_differ = nullptr,
     .read = nullptr, .step = dd_step_copy, .finish = dd_copy_finish, .report = nullptr,
     .result = dd_copy_result},
    {.mode = DD_MODE_CLEAR, .name = "clear", .done_word = "clear",
     .need_in = 0, .need_out = 1, .copies = 0, .compares = 0, .own_buffers = 0, .sized_by_out = 1,
     .out_open = BD_OPEN_RDWR, .progress_count = nullptr, .sync_report = 0,
     .prepare = dd_mode_prepare, .print_start = dd_mode_print_start, .start = nullptr,
     .print_ctx = dd_mode_print_ctx, .open_in = nullptr, .open_out = dd_mode_open_out,
     .open_both = nullptr, .sizes_differ = nullptr, .read = nullptr, .step = dd_step_calc,
     .finish = nullptr, .report = nullptr, .result = nullptr},
    {.mode = DD_MODE_HASH, .name = "hash", .done_word = "hash",
     .need_in = 1, .need_out = 0, .copies = 0, .compares = 0, .own_buffers = 0, .sized_by_out = 0,
     .out_open = 0, .progress_count = nullptr, .sync_report = 0,
     .prepare = dd_mode_prepare, .print_start = dd_mode_print_start, .start = nullptr,
     .print_ctx = dd_mode_print_ctx, .open_in = dd_mode_open_in, .open_out = nullptr,
     .open_both = nullptr, .sizes_differ = nullptr, .read = dd_mode_read, .step = dd_step_calc,
     .finish = dd_mode_finish, .report = dd_report_calc, .result = nullptr},
    // DD_MODE_DIFF is an options mode only: its row is DD_MODE_DIFF_HASH's (dd_mode_of).
    blank(DD_MODE_DIFF),
    {.mode = DD_MODE_DIFF_HASH, .name = "diff_hash", .done_word = "diff_hash",
     .need_in = 1, .need_out = 1, .copies = 0, .compares = 1, .own_buffers = 0, .sized_by_out = 0,
     .out_open = BD_OPEN_READ, .progress_count = "diff_count", .sync_report = 0,
     .prepare = dd_diff_prepare, .print_start = dd_diff_print_start, .start = dd_diff_pool_init,
     .print_ctx = dd_diff_print_ctx, .open_in = nullptr, .open_out = nullptr,
     .open_both = dd_diff_open, .sizes_differ = dd_diff_sizes, .read = nullptr,
     .step = dd_step_diff, .finish = nullptr, .report = dd_report_diff, .result = dd_diff_result},
    {.mode = DD_MODE_DIFF_BIN, .name = "diff_bin", .done_word = "diff_bin",
     .need_in = 1, .need_out = 1, .copies = 0, .compares = 1, .own_buffers = 1, .sized_by_out = 0,
     .out_open = BD_OPEN_READ, .progress_count = nullptr, .sync_report = 0,
     .prepare = dd_diff_prepare, .print_start = dd_diff_print_start, .start = dd_diff_pool_init,
     .print_ctx = dd_diff_print_ctx, .open_in = nullptr, .open_out = nullptr,
     .open_both = dd_diff_open, .sizes_differ = dd_diff_sizes, .read = nullptr,
     .step = dd_step_diff, .finish = nullptr, .report = dd_report_diff, .result = dd_diff_result},
    {.mode = DD_MODE_SYNC, .name = "sync", .done_word = "copied",
     .need_in = 1, .need_out = 1, .copies = 0, .compares = 1, .own_buffers = 0, .sized_by_out = 0,
     .out_open = BD_OPEN_RDWR, .progress_count = "sync_bytes", .sync_report = 1,
     .prepare = dd_diff_prepare, .print_start = dd_diff_print_start, .start = dd_diff_pool_init,
     .print_ctx = dd_diff_print_ctx, .open_in = nullptr, .open_out = nullptr,
     .open_both = dd_diff_open, .sizes_differ = nullptr, .read = nullptr,
     .step = dd_step_diff, .finish = dd_sync_finish, .report = nullptr, .result = dd_diff_result},
    {.mode = DD_MODE_BCOUNT, .name = "bcount", .done_word = "bcount",
     .need_in = 1, .need_out = 0, .copies = 0, .compares = 0, .own_buffers = 0, .sized_by_out = 0,
     .out_open = 0, .progress_count = nullptr, .sync_report = 0,
     .prepare = dd_mode_prepare, .print_start = dd_mode_print_start, .start = nullptr,
     .print_ctx = dd_mode_print_ctx, .open_in = dd_mode_open_in, .open_out = nullptr,
     .open_both = nullptr, .sizes_differ = nullptr, .read = dd_mode_read, .step = dd_step_calc,
     .finish = dd_mode_finish, .report = dd_report_calc, .result = nullptr},
};
// clang-format on

constexpr int32_t k_n_modes = (int32_t)(sizeof k_modes / sizeof k_modes[0]);

// The table is looked up by mode number: every row at its own number.
constexpr bool rows_in_place() {
  for (int32_t i = 0; i < k_n_modes; i++)
    if (k_modes[i].mode != i) return false;
  return true;
}
static_assert(rows_in_place(), "k_modes: one row per mode number, in order");

}  // namespace

const dd_mode_desc* dd_mode_of(int32_t mode) {
  if (mode == DD_MODE_DIFF) mode = DD_MODE_DIFF_HASH;
  if (mode < 0 || mode >= k_n_modes) return nullptr;
  return &k_modes[mode];
}

// A job whose mode was refused reaches the record and the clean-up with its number: it reads as
// a mode that needs nothing and does nothing.
constexpr dd_mode_desc k_none = blank(-1);

const dd_mode_desc* dd_md(const dd_run_opts* ctx) {
  const dd_mode_desc* md = dd_mode_of(ctx->mode);
  return md ? md : &k_none;
}
