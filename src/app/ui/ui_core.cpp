// The UI frame around a root window: lock, publication, the Dear ImGui context of a view, label
// escaping, notices, and the comparison of draw data that lets an unchanged menu frame go undrawn.
#include "ui/ui.h"

#include "vyr/memory.h"
#include "vyr/thread.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace tovrin::app
{

float ui_scale = 1.0f;
UiNav ui_nav = {};
UiNav ui_nav_previous = {};
UiShared *ui_shared = nullptr;
UiView *ui_view = nullptr;

namespace
{

// The one slot that ui_lock and ui_unlock pass to the global lock, so the UI frame and font
// rebuilds serialise on the same lock.
int32_t ui_lock_slot = 0;
// The published fonts; all null outside a frame.
ImFont *published_fonts[UI_FONT_COUNT] = {};
// The clipboard hook's copy, kept until the next read (Dear ImGui does not free it).
char *clipboard_copy = nullptr;

// Frees the copy from the previous read before asking for a new one, so at most one copy is alive
// at a time. With no published view or no service it returns "" rather than null.
const char *clipboard_get(void *)
{
	VYR_Free(clipboard_copy);
	clipboard_copy = nullptr;
	if (ui_view && ui_view->get_clipboard) clipboard_copy = ui_view->get_clipboard(ui_view->opaque);
	return clipboard_copy ? clipboard_copy : "";
}

// Without a published view or a set_clipboard service, the text is dropped.
void clipboard_set(void *, const char *text)
{
	if (ui_view && ui_view->set_clipboard) ui_view->set_clipboard(ui_view->opaque, text);
}

} // namespace

void ui_lock(void)
{
	VYR_GlobalLock(&ui_lock_slot);
}

void ui_unlock(void)
{
	VYR_GlobalUnlock(&ui_lock_slot);
}

bool ui_nav_shows(const UiNav *nav, uint32_t page)
{
	// Outside menu mode no page is shown, whatever the page word holds.
	if (!(nav->mode & UI_MODE_MENU)) return false;
	// Every asked bit must be set: with page = UI_PAGE_SETTINGS | UI_SETTINGS_NETWORK, asking for
	// that same pair is true, but asking for UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT is false.
	return (nav->page & page) == page;
}

void ui_notice(UiShared *shared, int32_t kind, double duration_ms, int32_t alpha, const char *title,
               const char *message, const char *action_label, UiNoticeAction action, void *action_arg)
{
	if (!shared) return;
	// The timestamp is divided by 1000 to give the record's millisecond unit.
	shared->shown_at = VYR_Timestamp() / 1000;
	shared->duration_ms = duration_ms;
	shared->kind = kind;
	shared->alpha = alpha;
	// snprintf cuts each text to its field and always terminates it, so long titles or messages
	// lose their tail rather than overflow.
	snprintf(shared->title, sizeof(shared->title), "%s", title ? title : "");
	snprintf(shared->message, sizeof(shared->message), "%s", message ? message : "");
	snprintf(shared->action_label, sizeof(shared->action_label), "%s", action_label ? action_label : "");
	shared->action = action;
	shared->action_arg = action_arg;
}

const char *ui_escape_label(const char *text, char *out, size_t size)
{
	// Nothing can be written without a buffer, so out comes back untouched, possibly null.
	if (!out || size == 0) return out;
	static constexpr char zero_width[] = "\xe2\x80\x8b"; // U+200B
	size_t used = 0;
	char previous = 0;
	for (const char *p = text ? text : ""; *p; p++) {
		// Whole UTF-8 sequences only, so that a cut never leaves half a character.
		const unsigned char lead = static_cast<unsigned char>(*p);
		// The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xbf) counts
		// as one byte on its own.
		size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
		// A sequence cut short by the terminator is shortened to the bytes present, so the copy
		// never reads past the end.
		for (size_t i = 1; i < length; i++)
			if (!p[i]) length = i;
		// Each '#' that follows a '#' is split, so "###" gets two zero-width spaces. Example:
		// "a##b" becomes 'a', '#', U+200B, '#', 'b', which is 7 bytes.
		const bool split = *p == '#' && previous == '#';
		const size_t need = length + (split ? sizeof(zero_width) - 1 : 0);
		// The test uses >= so one byte always stays for the terminator. A character that does not
		// fit ends the copy, along with everything after it.
		if (used + need >= size) break;
		if (split) {
			memcpy(out + used, zero_width, sizeof(zero_width) - 1);
			used += sizeof(zero_width) - 1;
		}
		memcpy(out + used, p, length);
		used += length;
		previous = *p;
		// Skips the rest of the sequence; the loop's own p++ moves past its last byte.
		p += length - 1;
	}
	out[used] = 0;
	return out;
}

// ------------------------------------------------------------------------------------------------
// Context

ImGuiContext *ui_context_create(void)
{
	ImGuiContext *previous = ImGui::GetCurrentContext();
	ImGuiContext *context = ImGui::CreateContext();
	ImGui::SetCurrentContext(context);
	ImGuiIO &io = ImGui::GetIO();
	// No settings or log files are written for these contexts.
	io.IniFilename = nullptr;
	io.LogFilename = nullptr;
	io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
	io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
	io.BackendPlatformName = "tovrin";
	io.BackendRendererName = "tovrin-gles2";
	io.GetClipboardTextFn = clipboard_get;
	io.SetClipboardTextFn = clipboard_set;
	// Keys are read by SDL scancode.
	static constexpr struct {
		ImGuiKey key;
		int32_t scancode;
	} key_map[] = {
	        {ImGuiKey_Tab, SDL_SCANCODE_TAB},
	        {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
	        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
	        {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
	        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
	        {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
	        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
	        {ImGuiKey_Home, SDL_SCANCODE_HOME},
	        {ImGuiKey_End, SDL_SCANCODE_END},
	        {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
	        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
	        {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
	        {ImGuiKey_Space, SDL_SCANCODE_SPACE},
	        {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
	        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
	        {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
	        {ImGuiKey_A, SDL_SCANCODE_A},
	        {ImGuiKey_C, SDL_SCANCODE_C},
	        {ImGuiKey_V, SDL_SCANCODE_V},
	        {ImGuiKey_X, SDL_SCANCODE_X},
	        {ImGuiKey_Y, SDL_SCANCODE_Y},
	        {ImGuiKey_Z, SDL_SCANCODE_Z},
	};
	// Dear ImGui then reads io.KeysDown at these scancode indices, which matches the view's keys
	// array indexed by SDL scancode.
	for (const auto &entry : key_map)
		io.KeyMap[entry.key] = entry.scancode;
	// The caller's current context is restored only when there was one; otherwise the new context
	// stays current.
	if (previous) ImGui::SetCurrentContext(previous);
	return context;
}

void ui_context_destroy(ImGuiContext **context)
{
	if (!context || !*context) return;
	ImGui::DestroyContext(*context);
	*context = nullptr;
	// The clipboard copy is process-wide, not per context, so destroying any context frees it.
	VYR_Free(clipboard_copy);
	clipboard_copy = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Publication

void ui_publish(UiView *view, const UiFonts *fonts, UiNav nav, UiNav previous, UiShared *shared)
{
	ui_view = view;
	// A missing view or a non-positive scale falls back to 1, so ui_px keeps sizes unscaled rather
	// than zero or negative.
	ui_scale = view && view->scale > 0.0f ? view->scale : 1.0f;
	for (int32_t i = 0; i < UI_FONT_COUNT; i++)
		published_fonts[i] = fonts ? fonts->slot[i] : nullptr;
	ui_nav = nav;
	ui_nav_previous = previous;
	ui_shared = shared;
}

UiNav ui_withdraw(void)
{
	// ui_scale and the words stay as they were; only fonts, the shared record and the view go
	// null.
	for (auto &font : published_fonts)
		font = nullptr;
	ui_shared = nullptr;
	ui_view = nullptr;
	// Returns the words as the pages left them during the frame, which ui_frame_run writes back to
	// the caller.
	return ui_nav;
}

ImFont *ui_font(UiFont slot)
{
	// A slot out of range gives null, just as an unpublished slot does.
	if (slot < 0 || slot >= UI_FONT_COUNT) return nullptr;
	return published_fonts[slot];
}

// ------------------------------------------------------------------------------------------------
// Draw-data comparison

struct UiDrawCopy {
	// Header: list count, index and vertex totals, display position and size, framebuffer scale.
	std::vector<float> header;
	// Per list: indices, vertices and commands, flattened into one stream of words.
	std::vector<uint32_t> words;
	// The scratch stream for the frame being compared; it is swapped with words afterwards.
	std::vector<uint32_t> scratch;
};

UiDrawCopy *ui_draw_copy_create(void)
{
	return new UiDrawCopy();
}

void ui_draw_copy_destroy(UiDrawCopy **copy)
{
	if (!copy || !*copy) return;
	delete *copy;
	*copy = nullptr;
}

namespace
{

void push_float(std::vector<uint32_t> *words, float value)
{
	uint32_t bits;
	// The bits are copied rather than the value converted, so the comparison is exact: 0.0 and
	// -0.0 differ.
	memcpy(&bits, &value, sizeof(bits));
	words->push_back(bits);
}

} // namespace

bool ui_draw_copy_update(UiDrawCopy *copy, const ImDrawData *draw_data)
{
	// A missing draw list gives -1 lists, so it never matches an empty frame with 0 lists.
	const float header[] = {
	        static_cast<float>(draw_data ? draw_data->CmdListsCount : -1),
	        static_cast<float>(draw_data ? draw_data->TotalIdxCount : 0),
	        static_cast<float>(draw_data ? draw_data->TotalVtxCount : 0),
	        draw_data ? draw_data->DisplayPos.x : 0.0f,
	        draw_data ? draw_data->DisplayPos.y : 0.0f,
	        draw_data ? draw_data->DisplaySize.x : 0.0f,
	        draw_data ? draw_data->DisplaySize.y : 0.0f,
	        draw_data ? draw_data->FramebufferScale.x : 0.0f,
	        draw_data ? draw_data->FramebufferScale.y : 0.0f,
	};
	// On the first call the stored header is empty, so the first frame always counts as changed.
	bool changed = copy->header.size() != std::size(header) ||
	               memcmp(copy->header.data(), header, sizeof(header)) != 0;
	copy->header.assign(std::begin(header), std::end(header));

	// The scratch stream keeps its capacity, so that an idle frame allocates nothing.
	std::vector<uint32_t> &words = copy->scratch;
	words.clear();
	for (int32_t l = 0; draw_data && l < draw_data->CmdListsCount; l++) {
		const ImDrawList *list = draw_data->CmdLists[l];
		// Each buffer is written with its size first, so items cannot move from one list or buffer
		// to the next and still give the same stream.
		words.push_back(static_cast<uint32_t>(list->IdxBuffer.Size));
		for (const ImDrawIdx index : list->IdxBuffer)
			words.push_back(index);
		words.push_back(static_cast<uint32_t>(list->VtxBuffer.Size));
		for (const ImDrawVert &vertex : list->VtxBuffer) {
			push_float(&words, vertex.pos.x);
			push_float(&words, vertex.pos.y);
			push_float(&words, vertex.uv.x);
			push_float(&words, vertex.uv.y);
			words.push_back(vertex.col);
		}
		words.push_back(static_cast<uint32_t>(list->CmdBuffer.Size));
		for (const ImDrawCmd &command : list->CmdBuffer) {
			words.push_back(command.ElemCount);
			push_float(&words, command.ClipRect.x);
			push_float(&words, command.ClipRect.y);
			push_float(&words, command.ClipRect.z);
			push_float(&words, command.ClipRect.w);
			// The texture id is split into two words, so 64-bit ids are compared in full.
			const uint64_t texture = reinterpret_cast<uintptr_t>(command.TextureId);
			words.push_back(static_cast<uint32_t>(texture));
			words.push_back(static_cast<uint32_t>(texture >> 32));
			words.push_back(command.VtxOffset);
			words.push_back(command.IdxOffset);
		}
	}
	// An empty frame has no storage to compare (memcmp must not see a null pointer).
	changed = changed || words.size() != copy->words.size() ||
	          (!words.empty() &&
	           memcmp(words.data(), copy->words.data(), words.size() * sizeof(uint32_t)) != 0);
	// The new stream becomes the kept copy, and the old one becomes scratch, which is cleared on
	// the next call while keeping its capacity.
	copy->words.swap(copy->scratch);
	return changed;
}

// ------------------------------------------------------------------------------------------------
// Frame

bool ui_frame_run(UiView *view, ImGuiContext *context, const UiFonts *fonts, UiNav *nav, UiNav *previous,
                  UiShared *shared, UiDrawCopy *copy, UiRootFunc root, void *argument, bool *changed)
{
	// The lock is held until return, which is after the withdrawal, so no other frame sees a
	// half-published state.
	UiLockGuard lock;
	ImGui::SetCurrentContext(context);
	// Input is fed before NewFrame, because NewFrame consumes the IO filled here.
	ui_feed_input(view, VYR_Timestamp());
	ui_publish(view, fonts, *nav, *previous, shared);
	ImGui::NewFrame();
	const bool result = root ? root(argument) : false;
	ImGui::Render();
	// Without a copy, every frame counts as changed.
	bool differs = copy ? ui_draw_copy_update(copy, ImGui::GetDrawData()) : true;
	differs = differs || view->redraw;
	if (changed) {
		*changed = differs;
		view->redraw = false;
	} else {
		// A frame that does not ask still marks a redraw, so the next frame that asks reports a
		// change.
		view->redraw = true;
	}
	ui_clear_frame_input(view);
	*previous = ui_nav_previous;
	*nav = ui_withdraw();
	// The result is false when no root was given.
	return result;
}

} // namespace tovrin::app
