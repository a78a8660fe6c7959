// The two post-setup notices, shown as Windows message boxes; a notice that
// cannot be shown is written to the console instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace vq::guidance {

inline constexpr std::string_view kErrUnsupported = "E_NOTICE: avisos nativos existem somente no Windows";
inline constexpr std::string_view kErrUser32 = "E_NOTICE: MessageBoxW indisponível";
inline constexpr std::string_view kErrNotShown = "E_NOTICE: a caixa de mensagem não foi exibida";

inline constexpr std::string_view kQuotaTitle = "Sua conta está com 0% de limite disponível";
inline constexpr std::string_view kQuotaText =
    "Os pedidos enviados pelo nosso serviço não usam a cota da sua conta. Mesmo assim, o Codex pode bloquear o uso "
    "quando a conta já está em 0%.\n\n"
    "Para começar agora, entre no Codex com outra conta sua que tenha limite disponível. Pode ser Free, Plus ou "
    "outro plano. Se preferir, aguarde a renovação do limite.\n\n"
    "Não é necessário reinstalar.";
inline constexpr std::string_view kUsageTitle = "Como usar o Codex sem consumir sua cota";
inline constexpr std::string_view kUsageText =
    "Use o modo Codex no aplicativo ou o Codex CLI. Nosso serviço é exclusivo para o Codex.\n\n"
    "No Desktop, evite ChatGPT, Work, Dot, Cloud (Nuvem), o chat de imagens e a conversa por voz com resposta "
    "falada. Eles podem consumir o limite da sua conta ChatGPT.\n\n"
    "Já tem um chat no Work ou ChatGPT? Peça um resumo e cole em uma nova conversa no modo Codex. Só trocar o "
    "modelo não muda o modo.\n\n"
    "Para criar imagens, peça no chat normal do Codex. Pode usar o ditado pelo microfone.\n\n"
    "Usa o CLI? Esses modos do Desktop não se aplicam a ele.";

using Writer = std::function<void(std::string_view)>;
// Shows one notice and waits until it is closed; (shown, error).
using Shower = std::function<std::pair<bool, base::Error>(std::string_view title, std::string_view text)>;

// The quota notice first when `zeroQuota`, then the usage notice; each one
// `show` does not report as shown goes to `out` as "\n<title>\n<text>\n".
void Deliver(const Writer& out, bool zeroQuota, const Shower& show);

// A modal, topmost message box without owner. Only a button id counts as
// shown: a box that could not be displayed answers 0 or -1. POSIX: not shown.
std::pair<bool, base::Error> ShowNative(std::string_view title, std::string_view text);

// Deliver with the native message box.
void Show(const Writer& out, bool zeroQuota);

}  // namespace vq::guidance
