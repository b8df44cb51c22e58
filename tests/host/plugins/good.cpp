// A well-behaved plugin: title from ZapMod.MDF, a message file, a data file,
// and routines that leave traces the tests read through text variables.
#include "plugin.h"

namespace {

bbs::module_routines routines;
bbs::message_file* messages = nullptr;
char hang_ups[8] = "0";
char deleted[32] = "";
char shut[2] = "0";
char form_result[64] = "";  // "flag saved answer" of the last form
char init_channel[8] = "";  // current_channel as start-up found it

void form_done(int16_t flag) {
  char answer[16];
  bbs::fsd_answer(0, answer, sizeof answer);
  bbs::print_text("done %d saved %d [%s]\n", flag, bbs::fsd_session()->saved, answer);
  form_result[0] = char('0' + flag);
  form_result[1] = ' ';
  form_result[2] = char('0' + bbs::fsd_session()->saved);
  form_result[3] = ' ';
  bbs::copy_bounded(form_result + 4, answer, int16_t(sizeof form_result - 4));
}

// Form template 2: one text field of at least 2 characters, then DONE.
void open_form() {
  static const char kFields[] = "NAME(MIN=2) DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";
  bbs::fsd_room(2, kFields, 1);
  static const char kAnswers[] = "NAME=bob\0";  // and the literal's own NUL: two NULs
  for (std::size_t i = 0; i < sizeof kAnswers; ++i) bbs::scratch_text()[i] = kAnswers[i];
  bbs::fsd_prepare(bbs::scratch_area(), 512, bbs::scratch_text());
  bbs::fsd_show(bbs::fsd_template());
  bbs::fsd_start(bbs::fsd_default_verify_routine(), form_done);
}

int16_t log_on() {
  bbs::select_message_file(messages);
  // Left unsent: the host delivers it after the routine.
  bbs::print_message(1, reinterpret_cast<const char*>(bbs::current_account()));
  return 0;
}
// "x" leaves, "form" opens the form, anything else stays.
int16_t input() {
  if (bbs::word_count() > 0 && bbs::same_text(bbs::word(0), "x")) return 0;
  if (bbs::word_count() > 0 && bbs::same_text(bbs::word(0), "form")) {
    open_form();
    return 1;
  }
  bbs::print_text("menu %d\n", bbs::word_count());
  return 1;
}
void hang_up() { hang_ups[0] = char(hang_ups[0] + 1); }
void delete_account(const char* userid) { bbs::copy_bounded(deleted, userid, sizeof deleted); }
void shut_down() { shut[0] = '1'; }

const char* hang_ups_text() { return hang_ups; }
const char* deleted_text() { return deleted; }
const char* shut_text() { return shut; }
const char* form_text() { return form_result; }
const char* init_channel_text() { return init_channel; }

}  // namespace

PLUGIN_ENTRY {
  if (!plugin_tables()) return;
  {
    int c = bbs::current_channel();  // leaves it as it is
    char* p = init_channel;
    if (c < 0) {
      *p++ = '-';
      c = -c;
    }
    if (c >= 10) *p++ = char('0' + c / 10 % 10);
    *p++ = char('0' + c % 10);
    *p = 0;
  }
  bbs::copy_bounded(routines.title, bbs::module_title_from_definition("ZapMod.MDF"),
                    sizeof routines.title);
  routines.logon.set(log_on);
  routines.input.set(input);
  routines.hang_up.set(hang_up);
  routines.delete_account.set(delete_account);
  routines.shut_down.set(shut_down);
  bbs::register_module(&routines);
  messages = bbs::open_message_file("PROBE.MCV");
  bbs::open_data_file("PROBE.DAT", 100);
  bbs::declare_scratch(100);
  bbs::declare_scratch(uint32_t(bbs::fsd_room(2, "NAME(MIN=2) DONE(ALT=SAVE ALT=QUIT MULTICHOICE)", 0)));
  bbs::register_text_variable("PROBE_HANGUPS", hang_ups_text);
  bbs::register_text_variable("PROBE_DELETED", deleted_text);
  bbs::register_text_variable("PROBE_SHUT", shut_text);
  bbs::register_text_variable("PROBE_FORM", form_text);
  bbs::register_text_variable("PROBE_INIT_CHANNEL", init_channel_text);
}
