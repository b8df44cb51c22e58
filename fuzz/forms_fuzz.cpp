// Fuzz target: the form engine's field-list parser, answers-block parser and
// the form itself. Input: field list, template, answers block and keys,
// separated by byte 0x01. Checks: every answer fits its field (also after a
// verify routine rewrote it at full buffer length), a choice stays among its
// alternatives, the answers block the answers make fits the scratch room the
// form asks for, and an ended form stays ended.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/forms/form.h"

namespace {

using namespace minibbs::forms;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "forms_fuzz: %s\n", what.c_str());
  std::abort();
}

std::size_t room(const Field& f) {
  return f.width > 0 ? std::size_t(f.width - 1) : std::size_t(kMaxFieldChars);
}

void check_form(const Form& form, std::string_view template_text, const std::vector<Field>& fields) {
  std::size_t block = 1;
  for (int i = 0; i < form.field_count(); ++i) {
    const Field& f = form.field(i);
    const std::size_t n = form.answer(i).size();
    if (n > room(f)) fail("field " + f.name + " holds " + std::to_string(n) + " characters");
    if (f.multichoice && (form.choice(i) < 0 || form.choice(i) >= int(f.alternatives.size())))
      fail("field " + f.name + " chose alternative " + std::to_string(form.choice(i)));
    block += f.name.size() + 1 + n + 1;
  }
  if (block > scratch_bytes(template_text, fields)) fail("the answers block outgrows its scratch");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view parts[4];
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int k = 0; k < 3; ++k) {
    const std::size_t at = rest.find('\x01');
    parts[k] = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  parts[3] = rest;
  const std::string_view list = parts[0], template_text = parts[1], answers = parts[2],
                         keys = parts[3];

  std::string error;
  auto fields = parse_field_spec(list, &error);
  if (!fields) {
    if (error.empty()) fail("a refused field list without a reason");
    return 0;
  }
  const auto values = parse_answers(*fields, answers.data(), answers.size());
  if (values.size() != fields->size()) fail("parse_answers lost fields");
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].size() > room((*fields)[i])) fail("a starting value longer than its field");
  find_markers(template_text, nullptr);

  auto form = Form::create(template_text, *fields, answers.data(), answers.size(), &error);
  if (!form) {
    if (error.empty()) fail("a refused form without a reason");
    return 0;
  }
  // A verify routine that rewrites an answer starting with '!' to the whole
  // buffer, and refuses answers starting with '?'.
  form->set_verify([](int16_t, char* answer) -> int16_t {
    if (answer[0] == '!') {
      std::memset(answer, 'X', kVerifyBufferSize - 1);
      answer[kVerifyBufferSize - 1] = 0;
    }
    return answer[0] != '?';
  });
  form->set_screen_size(int(keys.size() % 300), int(answers.size() % 300));
  bool ended = false;
  Form::Status final_status = Form::Status::running;
  std::string out = form->draw();
  check_form(*form, template_text, *fields);
  for (char k : keys) {
    out.clear();
    const Form::Status s = form->feed(uint8_t(k), out);
    if (ended && s != final_status) fail("an ended form started again");
    if (!ended && s != Form::Status::running) {
      final_status = s;
      ended = true;
    }
    check_form(*form, template_text, *fields);
  }
  return 0;
}
