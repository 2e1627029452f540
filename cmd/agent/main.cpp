// The agent's entry point: command line, start-up banner, the two DNS
// listeners, the wait for a stop signal and the orderly stop.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "agent/mask.hpp"
#include "cli/flags.hpp"
#include "dnsfront/budget.hpp"
#include "dnsfront/listener.hpp"
#include "dnsfront/route_table.hpp"
#include "httpc/client.hpp"
#include "logging/logger.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"

namespace {

constexpr std::string_view kRule = "======================================================================";
// Two blanks, U+1F6E1 with the emoji presentation selector U+FE0F, two blanks.
constexpr std::string_view kShield = "  \xF0\x9F\x9B\xA1\xEF\xB8\x8F  ";
constexpr std::string_view kExampleURL = "https://dns.empresa.com.br";
constexpr std::size_t kTokenOption = 1;  // the second option defined below

void writeListing(const cli::FlagSet& flags) {
  for (const std::string& entry : flags.listing()) logging::raw(entry);
}

void writeUsageScreen(const cli::FlagSet& flags) {
  std::string s;
  s.append(kRule).append("\n");
  s.append(kShield).append("Brelvane Client Agent - Proteção e Auditoria Corporativa Remota\n");
  s.append(kRule).append("\n");
  s.append("Uso obrigatório:\n");
  s.append("  brelvane-agent -server ").append(kExampleURL).append(" -token a1b2c3d4e5f6a7b8c9d0\n");
  s.append("\nOpções adicionais:\n");
  platform::write(platform::Stream::out, s);
  writeListing(flags);
}

std::string normaliseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Logs the failure of a listener task: fatal for UDP, a warning for TCP.
void onServeEnd(bool udp, const base::Error& err) {
  if (!err) return;
  if (udp) {
    logging::log("[ERRO] Falha ao iniciar UDP local: " + err.text +
                 " (Dica: execute como Administrador/root para usar a porta 53)");
    logging::flush();
    std::_Exit(1);
  }
  logging::log("[AVISO] TCP local não disponível: " + err.text);
}

asio::awaitable<void> serveTask(dnsfront::Listener& l, bool udp) {
  base::Error err = co_await l.serve();
  onServeEnd(udp, err);
}

asio::awaitable<void> waitAndStop(asio::io_context& io, platform::StopSignals& stop, dnsfront::Listener& udp,
                                  dnsfront::Listener& tcp) {
  // Only from here on do the stop signals belong to the agent; later ones
  // stay taken and have no effect.
  if (base::Error e = stop.arm()) logging::log("[AVISO] Sinais de parada indisponíveis: " + e.text);
  (void)co_await stop.wait();
  logging::log("\n[INFO] Encerrando Brelvane Agent...");
  (void)co_await udp.shutDown();
  (void)co_await tcp.shutDown();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  platform::initConsole();
  // UTF-8 from here on, on Windows too (read there as UTF-16).
  const std::vector<std::string> words = platform::commandLineWords(argc, argv);
  const std::string prog = words.empty() ? "brelvane-agent" : words[0];
  cli::FlagSet flags;
  flags.define("server", "", "URL do servidor Brelvane na nuvem (ex: " + std::string(kExampleURL) + ")");
  flags.define("token", "", "Token de autenticação do endpoint corporativo cadastrado no painel");
  flags.define("listen", "127.0.0.1:53", "Endereço local para escutar consultas DNS");
  flags.define("fallback", "1.1.1.1:53", "Servidor DNS de contingência caso a nuvem esteja inatingível");

  const std::vector<std::string_view> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  const cli::Parsed parsed = flags.parse(args);
  if (parsed.outcome != cli::Outcome::ok) {
    if (parsed.outcome == cli::Outcome::error) logging::raw(parsed.message + "\n");
    logging::raw("Usage of " + prog + ":\n");
    writeListing(flags);
    return parsed.outcome == cli::Outcome::help ? 0 : 2;
  }
  // The values are copies now: the token leaves the argument area that
  // every local user can read (ps, /proc/PID/cmdline, the process list).
  for (const cli::ValueSource& src : parsed.sources) {
    if (src.option == kTokenOption) platform::hideArgument(argc, argv, src.word + 1, src.offset);
  }
  const std::string& server = parsed.values[0];
  const std::string& token = parsed.values[kTokenOption];
  if (server.empty() || token.empty()) {
    writeUsageScreen(flags);
    return 1;
  }

  platform::prepareProcess();
  // Outlives the loop: tasks that the loop's end destroys give their share back.
  dnsfront::QueryBudget budget;
  asio::io_context io(1);

  agent::Agent ag;
  ag.serverURL = normaliseURL(server);
  ag.token = token;
  ag.listenAddr = parsed.values[2];
  ag.fallback = parsed.values[3];
  // The cloud's host name is looked up at the fallback resolver: the
  // computer's own DNS setting points at this agent.
  httpc::Options httpOpts;
  httpOpts.nameServer = ag.fallback;
  ag.httpClient = std::make_unique<httpc::Client>(io, std::move(httpOpts));
  ag.udpClient = std::make_unique<agent::UdpClient>(io, std::chrono::seconds(2));

  // No log line may carry a credential, whoever writes it, in whatever
  // form it comes: the token, the password of the server URL, the pair of
  // name and password, and the Authorization value made of them.
  for (agent::Secret& s : agent::logSecrets(ag.serverURL, ag.token)) {
    logging::redact(std::move(s.form), std::move(s.replacement));
  }
  const std::string masked = agent::maskToken(ag.token);

  logging::log(kRule);
  logging::log(std::string(kShield) + "Brelvane Endpoint Agent Iniciado");
  logging::log("  Servidor Nuvem : " + httpc::redactURL(ag.serverURL));
  logging::log("  Token Dispositivo: " + masked);
  logging::log("  Escuta Local   : " + ag.listenAddr + " (UDP/TCP)");
  logging::log(kRule);

  dnsfront::RouteTable routes;
  const agent::Agent& a = ag;
  (void)routes.add(".", [&a](dnsfront::ReplyWriter& w, const dns::Message& q) { return a.handleDNS(w, q); });

  auto udp = std::make_unique<dnsfront::UdpListener>(io, ag.listenAddr, routes, budget);
  auto tcp = std::make_unique<dnsfront::TcpListener>(io, ag.listenAddr, routes, budget);
  asio::co_spawn(io, serveTask(*udp, true), asio::detached);
  asio::co_spawn(io, serveTask(*tcp, false), asio::detached);

  logging::log("[INFO] Pronto! Aponte o DNS do seu computador para 127.0.0.1 para navegar protegido.");

  platform::StopSignals stop(io);
  asio::co_spawn(io, waitAndStop(io, stop, *udp, *tcp), asio::detached);
  // While the loop runs, the lines of one loop turn go out in one write.
  logging::deferWrites([&io] { asio::post(io, [] { logging::flush(); }); });
  io.run();
  logging::deferWrites(nullptr);

  // Close the upstream clients while the loop's services still exist.
  ag.httpClient.reset();
  tcp.reset();
  udp.reset();
  return 0;
}
