/*
 * Turns the serial library's reason codes and errno values into Portuguese sentences for the
 * operator, and fits text to a terminal's width. reason_text gives the bare sentence for a code;
 * its overload taking a QVCOM_DetalheErro names the device and, for a busy port, the lock file's
 * holder, and falls back to the bare sentence otherwise. next_step_text and unacknowledged_notice
 * build on the same codes, and file_is_there checks a path before a message speaks of its file.
 */
#include "core/messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "qvcom.h"

std::string reason_text(int reason) {
    switch (reason) {
    case QVCOM_ERRO_NENHUM: return "a biblioteca nao informou o motivo";
    case QVCOM_ERRO_INI_AUSENTE: return "o arquivo QVCOM.ini nao foi encontrado ou nao pode ser lido";
    case QVCOM_ERRO_INI_INVALIDO: return "o arquivo QVCOM.ini nao esta no formato esperado";
    case QVCOM_ERRO_PORTA_DESCONHECIDA:
        return "a porta indicada no QVCOM.ini nao e COM1, COM2, COM3, COM4, COMX ou COMY";
    case QVCOM_ERRO_VELOCIDADE_DESCONHECIDA:
        return "a velocidade indicada no QVCOM.ini nao e 9600, 19200, 38400, 57600 ou 115200";
    case QVCOM_ERRO_PORTS_INI:
        return "o arquivo ports.ini nao foi encontrado, esta vazio ou nao tem a linha da porta";
    case QVCOM_ERRO_DISPOSITIVO_AUSENTE: return "o dispositivo da porta serial nao existe";
    case QVCOM_ERRO_PERMISSAO:
        return "sem permissao para abrir a porta serial: o usuario deve pertencer ao grupo dono do "
               "dispositivo (dialout no Debian)";
    case QVCOM_ERRO_PORTA_OCUPADA: return "a porta serial esta ocupada por outro programa";
    case QVCOM_ERRO_CONFIGURACAO:
        return "o dispositivo recusou a configuracao da linha (sera uma porta serial?)";
    case QVCOM_ERRO_RECURSOS: return "faltou memoria, descritores ou threads no sistema";
    case QVCOM_ERRO_LINK_ABERTO: return "a conexao com o ECF ja estava aberta";
    case QVCOM_ERRO_SEM_LINK: return "nenhuma conexao com o ECF esta aberta";
    case QVCOM_ERRO_SEM_RESPOSTA: return "o ECF nao respondeu a tempo";
    case QVCOM_ERRO_NAK: return "o ECF recusou o comando tres vezes";
    case QVCOM_ERRO_ESCRITA: return "falha ao escrever na porta serial";
    case QVCOM_ERRO_MENSAGEM_LONGA: return "mensagem longa demais para um quadro";
    case QVCOM_ERRO_LINHA_CAIU: return "a porta serial foi desconectada";
    case QVCOM_ERRO_ECF_NAO_ENCONTRADO: return "o ECF nao respondeu em nenhuma porta e velocidade";
    case QVCOM_ERRO_INI_ESCRITA: return "o arquivo QVCOM.ini nao pode ser gravado";
    case QVCOM_ERRO_PARAMETRO: return "parametro fora da faixa";
    case QVCOM_ERRO_DISPOSITIVO: return "o dispositivo da porta serial nao pode ser aberto";
    case QVCOM_ERRO_DETECCAO_CANCELADA: return "a deteccao foi cancelada";
    case QVCOM_ERRO_PORTS_INI_ESCRITA: return "o arquivo ports.ini nao pode ser gravado";
    case QVCOM_ERRO_PORTA_CONSOLE: return "o dispositivo e o console do sistema e nao e usado";
    case QVCOM_ERRO_NAO_E_PORTA_SERIAL: return "o dispositivo nao e uma porta serial";
    case QVCOM_ERRO_ENVIO_INTERROMPIDO: return "o envio foi interrompido";
    // A code without a case of its own still yields a sentence that carries its number: 999 gives
    // "erro desconhecido (codigo 999)".
    default: return "erro desconhecido (codigo " + std::to_string(reason) + ")";
    }
}

std::string next_step_text(int reason) {
    switch (reason) {
    case QVCOM_ERRO_SEM_RESPOSTA:
        return "Confira o cabo e se o ECF esta ligado; se a porta ou a velocidade nao forem as do ECF, "
               "\"Tramelino detectar\" o procura em todas as portas e velocidades e grava o QVCOM.ini.";
    case QVCOM_ERRO_DISPOSITIVO_AUSENTE:
    case QVCOM_ERRO_LINHA_CAIU:
        return "Confira o cabo e o adaptador USB (ligado de novo, ele pode voltar com outro nome); "
               "\"Tramelino detectar\" procura o ECF em todas as portas.";
    case QVCOM_ERRO_PORTA_OCUPADA:
        return "Feche o programa que usa a porta, ou procure o ECF em outra com \"Tramelino detectar\".";
    case QVCOM_ERRO_INI_AUSENTE:
    case QVCOM_ERRO_INI_INVALIDO:
    case QVCOM_ERRO_PORTA_DESCONHECIDA:
    case QVCOM_ERRO_VELOCIDADE_DESCONHECIDA:
    case QVCOM_ERRO_PORTS_INI:
        return "\"Tramelino detectar\" procura o ECF e grava o QVCOM.ini (e o ports.ini, para um adaptador USB).";
    case QVCOM_ERRO_CONFIGURACAO:
    case QVCOM_ERRO_NAO_E_PORTA_SERIAL:
    case QVCOM_ERRO_PORTA_CONSOLE:
    case QVCOM_ERRO_DISPOSITIVO:
        return "Confira a porta do QVCOM.ini e do ports.ini, ou procure o ECF com \"Tramelino detectar\".";
    case QVCOM_ERRO_PERMISSAO:  // its words name the dialout group
    // Every code not listed above also returns an empty string.
    default: return "";
    }
}

std::string file_error_text(int error) {
    switch (error) {
    case ENOSPC: return "disco cheio";
    case EDQUOT: return "cota de disco esgotada";
    case EFBIG: return "arquivo maior que o permitido";
    case EACCES:
    // EACCES and EPERM share one text; so do EMFILE and ENFILE below.
    case EPERM: return "sem permissao de gravacao no diretorio atual";
    case EROFS: return "o diretorio atual esta em um sistema de arquivos somente leitura";
    case ENOENT: return "o diretorio atual nao existe mais";
    case EISDIR: return "existe um diretorio com o nome do arquivo";
    case EIO: return "erro de entrada e saida no disco";
    case EPIPE: return "a saida foi fechada (o programa que a lia ja terminou)";
    case EMFILE:
    case ENFILE: return "arquivos abertos demais";
    default: return "erro do sistema (codigo " + std::to_string(error) + ")";
    }
}

std::string unacknowledged_notice(int send_reason) {
    // Only a missing link counts as never sent; every other reason, a NAK or a timeout alike, says
    // the printer did not confirm.
    if (send_reason == QVCOM_ERRO_SEM_LINK) return "O comando nao foi enviado: " + reason_text(send_reason) + ".";
    return "O ECF nao confirmou o comando: " + reason_text(send_reason) + ".";
}

std::string reason_text(int reason, const QVCOM_DetalheErro &detail) {
    // An empty device name sends every reason to the one-argument text, whatever the code.
    const std::string device = detail.dispositivo;
    if (device.empty()) return reason_text(reason);
    switch (reason) {
    case QVCOM_ERRO_DISPOSITIVO_AUSENTE: return device + " nao existe";
    case QVCOM_ERRO_PERMISSAO:
        return "sem permissao para abrir " + device +
               ": o usuario deve pertencer ao grupo dialout (sudo adduser $USER dialout, depois entre de novo no "
               "sistema)";
    case QVCOM_ERRO_PORTA_OCUPADA: {
        std::string text = device + " esta em uso por outro programa";
        // With no lock file name, only the device and the fact that it is busy are given. With
        // one, the holder's process number is added when it is positive, preceded by the program
        // name when that is not empty, and the lock file is named last.
        if (detail.trava[0] == '\0') return text;
        if (detail.processo > 0) {
            text += std::string(": ") + (detail.programa[0] != '\0' ? detail.programa + std::string(", ") : "") +
                    "processo " + std::to_string(detail.processo);
        }
        return text + " (arquivo de trava " + detail.trava + ")";
    }
    case QVCOM_ERRO_PORTA_CONSOLE: return device + " e o console do sistema e nao e usado";
    case QVCOM_ERRO_NAO_E_PORTA_SERIAL: return device + " nao e uma porta serial";
    case QVCOM_ERRO_CONFIGURACAO: return device + " recusou a configuracao da linha (sera uma porta serial?)";
    case QVCOM_ERRO_DISPOSITIVO: return device + " nao pode ser aberto";
    // Reasons that concern no particular device, such as a timeout, keep the plain sentence.
    default: return reason_text(reason);
    }
}

std::string fit_lines(const std::string &text, std::size_t first_column, const std::string &indent,
                      std::size_t columns) {
    // Column counts below 2 are raised to 2, so the last column is never below 1: 80 gives 79, and
    // 0 gives 1.
    const std::size_t kLastColumn = std::max<std::size_t>(columns, 2) - 1;
    // A tab moves to the next multiple of 8, from column 5 to 8 and from 8 to 16; any other byte
    // moves one column.
    const auto advance = [](std::size_t column, char c) { return c == '\t' ? (column / 8 + 1) * 8 : column + 1; };
    std::size_t indent_column = 0;
    // The indent's width in columns, with tabs expanded: "  " gives 2.
    for (char c : indent) indent_column = advance(indent_column, c);

    std::string out;
    std::size_t column = first_column;
    std::size_t at = 0;
    bool line_start = true;
    while (at < text.size()) {
        // A newline in the text is kept, and the next line starts at column 0 without the indent.
        if (text[at] == '\n') {
            out += '\n';
            column = 0;
            line_start = true;
            ++at;
            continue;
        }
        const std::size_t end = text.find_first_of(" \n", at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The column after this word, counting the separating space unless the line is still
        // empty.
        std::size_t after = column + (line_start ? 0 : 1);
        for (char c : word) after = advance(after, c);
        // A word that passes the last column moves to a new indented line; the first word of a
        // line is never moved, so a word wider than the line is left whole. With first_column 76,
        // text "ab cd" and 80 columns, "ab" ends at 78; "cd" would end at 81 > 79, so it starts a
        // new line after the indent and ends at column 4.
        if (!line_start && after > kLastColumn) {
            out += "\n" + indent;
            column = indent_column;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++column;
        }
        out += word;
        for (char c : word) column = advance(column, c);
        line_start = false;
        at = end == std::string::npos ? text.size() : end;
        // Only the single space that separated the word is skipped; a newline stays for the next
        // round of the loop.
        if (at < text.size() && text[at] == ' ') ++at;
    }
    return out;
}

bool file_is_there(const std::string &path) {
    struct stat info {};
    // Any stat failure counts as not there, including a path that exists but cannot be examined.
    return ::stat(path.c_str(), &info) == 0;
}
