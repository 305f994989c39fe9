// The exported QVCOM_ functions that only hand over to the link core. Direct
// opening of a port lives in open_uart.cpp, detection in detect.cpp.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <unistd.h>

#include <cstdint>

extern "C" {

int QVCOM_ConfigurarInterface(QVCOM_Notificacao notificacao) {
    char port[50] = {};
    char speed[50] = {};
    // A detection's update that a crash cut short is completed first.
    finish_pending_update();
    if (read_config_file(port, speed) < 0) {
        // read_config_file has recorded whether the file is missing or
        // malformed. Nothing is opened and the notification function is not kept.
        return 0;
    }
    // The calling process receives the port's I/O signal.
    const int started = config_serial_interface(static_cast<int>(::getpid()), port, speed, notificacao);
    if (started == 1) set_last_error(QVCOM_ERRO_NENHUM);
    return started;
}

int QVCOM_ConfigurarInterfaceEm(const char *porta, const char *velocidade, QVCOM_Notificacao notificacao) {
    char port[50] = {};
    char speed[50] = {};
    // What the caller does not give comes from QVCOM.ini.
    if (porta == nullptr || velocidade == nullptr) {
        finish_pending_update();
        if (read_config_file(port, speed) < 0) return 0;  // the reason is set
    }
    if (porta == nullptr) porta = port;
    if (velocidade == nullptr) velocidade = speed;
    const int started = config_serial_interface(static_cast<int>(::getpid()), porta, velocidade, notificacao);
    if (started == 1) set_last_error(QVCOM_ERRO_NENHUM);
    return started;
}

void QVCOM_AnotarRastro(const char *texto) { note_in_trace(texto); }

int QVCOM_EnviarComando(const char *texto) {
    if (texto == nullptr) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    return enviar_mensagem(texto);
}

int QVCOM_EnviarDados(const void *dados, int tamanho) { return QVCOM_EnviarDadosComParada(dados, tamanho, -1); }

int QVCOM_EnviarDadosComParada(const void *dados, int tamanho, int parada) {
    if (tamanho < 0 || (dados == nullptr && tamanho > 0)) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    static const unsigned char nothing = 0;  // an empty message still needs a valid pointer
    const auto *bytes = dados != nullptr ? static_cast<const unsigned char *>(dados) : &nothing;
    return enviar_dados(bytes, tamanho, parada);
}

int QVCOM_ObterDispositivo(char *dispositivo, int capacidade) { return link_device(dispositivo, capacidade); }

int QVCOM_RecepcaoPendente(unsigned long long *marca) {
    if (marca == nullptr) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    std::uint64_t mark = *marca;
    const int pending = link_receiving(mark);
    *marca = mark;
    return pending;
}

int QVCOM_EncerrarRecepcao(void) { return end_reception(); }

int QVCOM_EnviarByte(int valor, int descritor) {
    const unsigned char byte = static_cast<unsigned char>(valor & 0xFF);
    const ssize_t written = posix_io::retry_on_eintr([&] { return ::write(descritor, &byte, 1); });
    if (written < 0) {
        set_last_error(QVCOM_ERRO_ESCRITA);
        return 0;
    }
    set_last_error(QVCOM_ERRO_NENHUM);
    return 1;
}

int QVCOM_ObterRetorno(void *buffer, int capacidade, int segundos) {
    if (buffer == nullptr && capacidade > 0) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    return receber_mensagem(static_cast<unsigned char *>(buffer), capacidade, segundos);
}

void QVCOM_DestruirInterface(void) { destruir_interface(); }

int QVCOM_ObterUltimoErro(void) { return last_error(); }

}  // extern "C"
