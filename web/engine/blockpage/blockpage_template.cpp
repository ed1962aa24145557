/*
 * Supplies the block page as raw text that forms one document only when its pieces are joined in
 * order, because elements opened in one are closed in another. The reader first sees the title,
 * URL and reason; on load the script reveals the buttons. Asking for access swaps the main block
 * for the feedback form, which the script then posts. Script and markup are tied together by
 * element ids, so an id must change in both pieces at once.
 */
#include "web/engine/blockpage/blockpage_template.h"

namespace ZTK {

// Leaves the head element open for the style and script pieces; the body piece closes it. The
// definitions get external linkage from the header's extern declarations, since a const at
// namespace scope is otherwise local to its file.
const std::string_view kBlockPageHeadPiece =
    R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8" />
<!-- Tavrel Block Page -->
<title>{TRANSLATED_PAGE_TITLE}: {BLOCKED_SOURCE}</title>
)";

// Rules keep a space after the opening brace, so none reads as a "{NAME}" placeholder. In .url the
// fixed width, nowrap and hidden overflow work together to cut a long URL with an ellipsis; on the
// inline span of the threat link only the font settings take effect.
const std::string_view kBlockPageStylePiece = R"(<style type="text/css">
<!--
body, ul, li { font-family: Arial, Helvetica, sans-serif; font-size: 12px; color: #737373; margin: 0; padding: 0; }
a { color: #015589; text-decoration: underline; }
a:hover { color: #51A8DE; text-decoration: none; }
.content { padding: 20px 15px 15px 40px; width: 500px; margin: 70px auto 6px auto; border: 1px solid #ebebeb; }
.blocking { border-top: 2px solid #D52B1E; border-bottom: 2px solid #D52B1E; }
.warning { border-top: 2px solid #F0AB00; border-bottom: 2px solid #F0AB00; }
.message { border-top: 2px solid #0076C0; border-bottom: 2px solid #0076C0; }
.title { font-size: 24px; border-bottom: 1px solid #ccc; padding-bottom: 15px; margin-bottom: 15px; }
.details li { list-style: none; padding-top: 6px; padding-bottom: 6px; }
.url { font-style: italic; font-weight: bold; width: 490px; height: 18px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.combobox { font-size: 11px; color: #737373; }
.txt_comment { width: 460px; }
.button { font-size: 11px; }
.buttonHolder { padding-top: 6px; }
.footer { color: #ccc; font-size: 14px; width: 540px; margin: 0 auto; text-align: right; }
-->
</style>
)";

// The commented CDATA marks let an XML parser accept the raw "<" and "&&" while JavaScript skips
// the marks. doGoBack(-1) goes back when the history length is 2, but opens about:blank when it is
// 1, unless Browser.IE adds one. The text for {TRANSLATED_SUBMIT_TITLE} lands in a single-quoted
// string: a raw quote or line break there would stop the whole script, and the buttons would stay
// hidden.
const std::string_view kBlockPageScriptPiece = R"(<script type="text/javascript">
//<![CDATA[
var isPreview = false;
var isWarn = false;
var isComplete = false;
var ua = navigator.userAgent;
var Browser = {
  IE: !!(window.attachEvent && !window.opera),
  Opera: !!window.opera,
  WebKit: ua.indexOf('AppleWebKit/') > -1,
  Gecko: ua.indexOf('Gecko') > -1 && ua.indexOf('KHTML') == -1,
  MobileSafari: !!ua.match(/Apple.*Mobile.*Safari/)
};
function show(id) {
  var element = document.getElementById(id);
  if (element) { element.style.display = 'block'; }
}
function hide(id) {
  var element = document.getElementById(id);
  if (element) { element.style.display = 'none'; }
}
function showButtons() {
  if (isPreview) { return; }
  show('return_content');
  show('feedback_content');
}
function doGoBack(i) {
  if (isPreview) { return; }
  var length = history.length + (Browser.IE ? 1 : 0);
  if (length > -i) {
    history.go(i);
  } else {
    window.open('about:blank', '_self');
  }
}
function goBack() {
  if (isPreview) { return; }
  doGoBack(-1);
}
function goBackFromSubmit() {
  if (isPreview) { return; }
  doGoBack(-2);
}
function showFeedback() {
  if (isPreview) { return; }
  hide('main_block');
  hide('request_feedback_block');
  document.getElementById('msg_title').innerHTML = '{TRANSLATED_SUBMIT_TITLE}';
  show('feedback_report');
}
function submitFeedback() {
  if (isPreview) { return; }
  document.getElementById('form_report').submit();
}
window.onload = showButtons;
//]]>
</script>
)";

// Both button holders start hidden, so without scripting no dead button shows.
// {FEEDBACK_DISPLAY_STYLE} sets the inner block, so "none" hides the request button even after
// showButtons reveals the outer one. Keep the semicolon in onclick="goBack();": a parenthesis
// directly followed by a quote would end the raw literal.
const std::string_view kBlockPageBodyPiece = R"(</head>
<body>
<div class="content blocking">
  <div id="msg_title" class="title">{TRANSLATED_TITLE}</div>
  <div id="selectedMenuItem" style="display:none;">UsrViewBlocked_policy</div>
  <ul class="details">
    <div id="main_block">
      <li class="url">{TRANSLATED_LOCATION}: {BLOCKED_URL}</li>
      <div id="pageType" style="display:none;">{BLOCK_PAGE_TYPE}</div>
      <div id="msg_long_reason"><li>{TRANSLATED_BLOCK_MESSAGE}</li></div>
      <div id="return_content" style="display:none;">
        <li>{TRANSLATED_RETURN_INSTRUCTIONS}</li>
        <li class="buttonHolder"><input type="button" id="lnk_return" class="button" value="{TRANSLATED_BACK_BUTTON}" onclick="goBack();" /></li>
      </div>
    </div>
    <div id="feedback_report" style="display:none;">
      <form id="form_report" method="post" action="{FORM_URL}">
        <div>
          <input type="hidden" name="FEEDBACK_KEY_TYPE" value="{FEEDBACK_TYPE}" />
          <input type="hidden" name="FEEDBACK_KEY_POLICY_NAME" value="{FEEDBACK_POLICY_NAME}" />
          <input type="hidden" name="FEEDBACK_KEY_TAG_ID" value="{FEEDBACK_TAG_ID}" />
        </div>
        <li>{TRANSLATED_SUBMIT_REQUEST_COMMENT}</li>
        <li>{TRANSLATED_TELL_US_MESSAGE}</li>
        <li><select id="sb_category" name="FEEDBACK_KEY_SUGGESTED_CATEGORY_ID" class="combobox"><option value="0" selected="selected">{kTranslatedNoChange}</option></select></li>
      </form>
      <li class="buttonHolder"><input type="button" id="lnk_submit_feedback" class="button" value="{TRANSLATED_SUBMIT_BUTTON}" onclick="submitFeedback();" /></li>
    </div>
    <div id="feedback_content" style="display:none;">
      <div id="request_feedback_block" style="display:{FEEDBACK_DISPLAY_STYLE};">
        <li>{TRANSLATED_PRE_SUBMIT_REQUEST_COMMENT}</li>
        <li class="buttonHolder"><input type="button" id="lnk_request_access" class="button" value="{TRANSLATED_SUBMIT_BUTTON}" onclick="showFeedback();" /></li>
      </div>
    </div>
  </ul>
</div>
<div class="footer">tavrel <b>{PRODUCT}</b></div>
</body>
</html>
)";

// The outer blanks keep the link apart from the words around it. It brings placeholders of its
// own, so they must be filled before it is inserted or in a later pass.
const std::string_view kThreatLinkFragment =
    R"( <span class="url"><a href="{THREAT_URL}" target="_blank">{THREAT_NAME}</a></span> )";

} // namespace ZTK
