/*
 * qvcom.h - serial link to a fiscal printer (ECF).
 *
 * The only header an application includes. The functions have C linkage, so
 * C and C++ programs link the static libraries "ambrel" and "ostrine" alike.
 *
 * Calling order:
 *   1. QVCOM_ConfigurarInterface once, at start. It reads QVCOM.ini (and
 *      ports.ini for COMX/COMY) from the current directory and opens the link.
 *   2. While the link is open: QVCOM_EnviarComando, QVCOM_EnviarDados and
 *      QVCOM_ObterRetorno in any order. The notification function is called
 *      on one of the library's threads, never on the caller's.
 *   3. QVCOM_DestruirInterface at the end.
 * QVCOM_AbrirUART, QVCOM_EnviarByte and QVCOM_DetectarECF work on their own
 * descriptors and need no open link. Detection passes over the port that an
 * open link holds: close the link first to have that port probed too.
 *
 * The library prints nothing; QVCOM_ObterUltimoErro tells why the last
 * failing call failed.
 *
 * Line trace: when the environment variable QVCOM_RASTRO names a file as the
 * link opens (or a detection starts), every frame and lone byte on the line
 * is appended to it, one line each, in hex, with the milliseconds since the
 * opening, the direction and, for the printer's frames, the answer sent. The
 * file is created with mode 0600; a symbolic link, a second name of another
 * file or anything but a regular file under that name is refused. A trace
 * that cannot be opened or written is skipped; the link works the same.
 */
#ifndef QVCOM_H
#define QVCOM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Notification function: called with the byte count of each message that
 * the printer sent and the library acknowledged and made available. It runs
 * on the library's thread: keep it short, and never open or close the link
 * from it (closing joins that very thread). */
typedef void (*QVCOM_Notificacao)(int bytes);

/* Port indices (QVCOM_AbrirUART): 0-3 are /dev/ttyS0-3, 4 and 5 the paths
 * in lines 1 and 2 of ports.ini. */
enum {
    QVCOM_PORTA_COM1 = 0,
    QVCOM_PORTA_COM2 = 1,
    QVCOM_PORTA_COM3 = 2,
    QVCOM_PORTA_COM4 = 3,
    QVCOM_PORTA_COMX = 4,
    QVCOM_PORTA_COMY = 5
};

/* Speed indices (QVCOM_AbrirUART): 9600, 19200, 38400, 57600, 115200 bit/s. */
enum {
    QVCOM_VELOCIDADE_9600 = 0,
    QVCOM_VELOCIDADE_19200 = 1,
    QVCOM_VELOCIDADE_38400 = 2,
    QVCOM_VELOCIDADE_57600 = 3,
    QVCOM_VELOCIDADE_115200 = 4
};

/* Reasons kept by the library for its last failure (QVCOM_ObterUltimoErro). */
enum {
    QVCOM_ERRO_NENHUM = 0,               /* the last call did not fail */
    QVCOM_ERRO_INI_AUSENTE = 1,          /* QVCOM.ini missing or unreadable */
    QVCOM_ERRO_INI_INVALIDO = 2,         /* QVCOM.ini not in the expected format */
    QVCOM_ERRO_PORTA_DESCONHECIDA = 3,   /* port text is not COM1-COM4, COMX, COMY */
    QVCOM_ERRO_VELOCIDADE_DESCONHECIDA = 4, /* speed text is not 9600-115200 */
    QVCOM_ERRO_PORTS_INI = 5,            /* ports.ini missing, empty or without the line */
    QVCOM_ERRO_DISPOSITIVO_AUSENTE = 6,  /* the device does not exist */
    QVCOM_ERRO_PERMISSAO = 7,            /* permission denied on the device */
    QVCOM_ERRO_PORTA_OCUPADA = 8,        /* another program holds the port */
    QVCOM_ERRO_CONFIGURACAO = 9,         /* the device refused the line settings (not a serial port?) */
    QVCOM_ERRO_RECURSOS = 10,            /* out of memory, descriptors or threads */
    QVCOM_ERRO_LINK_ABERTO = 11,         /* a link is already open */
    QVCOM_ERRO_SEM_LINK = 12,            /* no link is open */
    QVCOM_ERRO_SEM_RESPOSTA = 13,        /* the printer did not answer in time */
    QVCOM_ERRO_NAK = 14,                 /* the printer refused the frame three times */
    QVCOM_ERRO_ESCRITA = 15,             /* writing to the port failed */
    QVCOM_ERRO_MENSAGEM_LONGA = 16,      /* message too long for one frame */
    QVCOM_ERRO_LINHA_CAIU = 17,          /* the port went away (hangup, adapter unplugged) */
    QVCOM_ERRO_ECF_NAO_ENCONTRADO = 18,  /* detection: no port and speed answered */
    QVCOM_ERRO_INI_ESCRITA = 19,         /* QVCOM.ini could not be written */
    QVCOM_ERRO_PARAMETRO = 20,           /* an argument out of range */
    QVCOM_ERRO_DISPOSITIVO = 21,         /* the device could not be opened for another reason */
    QVCOM_ERRO_DETECCAO_CANCELADA = 22,  /* detection: stopped by its caller */
    QVCOM_ERRO_PORTS_INI_ESCRITA = 23,   /* ports.ini could not be written */
    QVCOM_ERRO_PORTA_CONSOLE = 24,       /* the device is one of the system's consoles: left alone */
    QVCOM_ERRO_NAO_E_PORTA_SERIAL = 25,  /* not a character device that is a terminal */
    QVCOM_ERRO_ENVIO_INTERROMPIDO = 26   /* a send stopped by its caller (QVCOM_EnviarDadosComParada) */

};

/* What the last failure concerns, when it concerns a device. */
typedef struct {
    char dispositivo[256];  /* the device's path; "" when no device is concerned */
    int processo;           /* busy: the process its lock file names; 0 when unknown */
    char programa[64];      /* that process's program name, when it can be seen */
    char trava[256];        /* busy: the lock file that says so; "" otherwise */
} QVCOM_DetalheErro;

/* Fills *detalhe (may be NULL) for the last failure of the link's opening,
 * QVCOM_AbrirUART or a detection of one device, and returns the reason
 * (QVCOM_ObterUltimoErro). The detail is that of the last failure that
 * concerned a device; read it only when the reason is about one. */
int QVCOM_ObterDetalheErro(QVCOM_DetalheErro *detalhe);

/* Starts the link from QVCOM.ini. 1: started; 0: not started. */
int QVCOM_ConfigurarInterface(QVCOM_Notificacao notificacao);

/* Starts the link on the port and speed given instead of QVCOM.ini's: porta
 * is a port name (COM1-COM4, COMX, COMY, resolved as from QVCOM.ini) or a
 * device path starting with "/"; velocidade the speed as text ("9600" ...
 * "115200"). Either may be NULL: that one is read from QVCOM.ini. Nothing
 * is written. */
int QVCOM_ConfigurarInterfaceEm(const char *porta, const char *velocidade, QVCOM_Notificacao notificacao);

/* Writes one line of text into the line trace of the open link (see
 * QVCOM_RASTRO above), e.g. how a capture ended. Nothing without a trace. */
void QVCOM_AnotarRastro(const char *texto);

/* Opens a port with the library's line settings (8N1, raw, CR read as LF).
 * Returns a non-blocking descriptor that the caller closes, or a negative
 * value. The port is opened as the link opens it: a console device
 * (QVCOM_ERRO_PORTA_CONSOLE), a port whose UUCP lock file names a live
 * process or that another program holds (QVCOM_ERRO_PORTA_OCUPADA) and
 * anything but a terminal (QVCOM_ERRO_NAO_E_PORTA_SERIAL) are refused and
 * left exactly as they were. The port is locked (flock, TIOCEXCL) before its
 * input is flushed or its settings applied, and the descriptor keeps those
 * until it is closed; no lock file is left, since the library does not see
 * the descriptor closed. */
int QVCOM_AbrirUART(int porta, int velocidade);

/* Probes every port and speed; records the first that the printer
 * acknowledges in QVCOM.ini. 1: found and recorded; 0: otherwise.
 *
 * The devices probed are COM1-COM4, COMX and COMY (ports.ini, read afresh)
 * and the USB serial adapters present (/dev/ttyUSB*, /dev/ttyACM*) that
 * ports.ini does not name. The search runs in three steps, the first answer
 * ending it: the port and speed QVCOM.ini names, one probe; a quick pass on
 * every device at once, one probe per speed with a short window; then every
 * device at once, each at 9600, 19200, 38400, 57600 and 115200 bit/s in
 * turn, three probes of 4-5 s per speed. Devices are opened as
 * QVCOM_AbrirUART opens them: console devices, ports that another program
 * holds (the link of this one included) and whatever is not a terminal are
 * passed over untouched. When the winner is an adapter, ports.ini gets its
 * path as line 1 (COMX; the other lines are kept) and QVCOM.ini names COMX.
 * Both files change or neither (each replaced whole, an interrupted update
 * finished by the next run). Blocks the caller for the whole search: about
 * 77 s when devices exist and none answers. */
int QVCOM_DetectarECF(void);

/* Progress of a detection: called as the probing of a device at a speed
 * starts (bits_por_segundo 9600 to 115200), and with bits_por_segundo 0 when
 * the probing of that device has ended. A device that exists but cannot be
 * opened (busy, no permission, not a serial port ...) is reported once,
 * with bits_por_segundo the negative of the reason (-QVCOM_ERRO_*), and is
 * not probed; a device that does not exist is not reported. Called on the library's threads, one
 * call at a time: keep it short, and call no QVCOM_ function from it. */
typedef void (*QVCOM_ProgressoDeteccao)(void *contexto, const char *dispositivo, int bits_por_segundo);

/* What a detection found. */
typedef struct {
    int porta;              /* QVCOM_PORTA_*: the port QVCOM.ini now names */
    int velocidade;         /* QVCOM_VELOCIDADE_* */
    char dispositivo[256];  /* the device's path, NUL-terminated */
} QVCOM_ECFDetectado;

/* QVCOM_DetectarECF with progress and a way to stop it. progresso (may be
 * NULL) is called with contexto as above. parada is a descriptor that the
 * caller makes readable (an eventfd or a pipe, for instance) to stop the
 * search; -1 for none. The library only polls it, never reads it. A stopped
 * search ends at once: 0, QVCOM_ObterUltimoErro() gives
 * QVCOM_ERRO_DETECCAO_CANCELADA, and no file is touched. On success (1)
 * the port, speed and device found go to *encontrado (may be NULL). Its
 * result and effects are otherwise those of QVCOM_DetectarECF. */
int QVCOM_DetectarECFComProgresso(QVCOM_ProgressoDeteccao progresso, void *contexto, int parada,
                                  QVCOM_ECFDetectado *encontrado);

/* A search for this run only: nothing is read from QVCOM.ini or written.
 * porta: a port name or device path (as QVCOM_ConfigurarInterfaceEm) to
 * probe only that device, or NULL for every device; velocidade: a
 * QVCOM_VELOCIDADE_* to probe only that speed, or -1 for all five. A single
 * device that cannot be opened fails with its reason (see
 * QVCOM_ObterDetalheErro). Otherwise as QVCOM_DetectarECFComProgresso. */
int QVCOM_DetectarECFEm(const char *porta, int velocidade, QVCOM_ProgressoDeteccao progresso, void *contexto,
                        int parada, QVCOM_ECFDetectado *encontrado);

/* Sends a NUL-terminated text as one frame and waits for the printer's
 * acknowledgement (resending after NAK, at most 3 sends). 1: acknowledged. */
int QVCOM_EnviarComando(const char *texto);

/* Sends tamanho bytes as one frame, as QVCOM_EnviarComando. 1: acknowledged. */
int QVCOM_EnviarDados(const void *dados, int tamanho);

/* QVCOM_EnviarDados that its caller can stop: parada is a descriptor that
 * the caller makes readable (an eventfd or a pipe) to stop the send; the
 * library only polls it, never reads it. Already readable: nothing is
 * written. Made readable while the printer's answer is awaited: the wait
 * ends within a tenth of a second (the printer may have taken the frame).
 * Either way 0, and QVCOM_ObterUltimoErro() gives
 * QVCOM_ERRO_ENVIO_INTERROMPIDO. -1: as QVCOM_EnviarDados. */
int QVCOM_EnviarDadosComParada(const void *dados, int tamanho, int parada);

/* The device path the open link uses (as QVCOM.ini and ports.ini name it)
 * into dispositivo, NUL-terminated. Its length; 0 when no link is open
 * (QVCOM_ERRO_SEM_LINK) or capacidade is too small (QVCOM_ERRO_PARAMETRO). */
int QVCOM_ObterDispositivo(char *dispositivo, int capacidade);

/* Whether text that had reached the open link's port is still on its way to
 * QVCOM_ObterRetorno (in the port's input queue, or in a frame not yet
 * answered). *marca (not NULL) is 0 on the first call, which sets it to how
 * far the bytes that have arrived reach now; that call and the later ones
 * with the same mark return 1 while bytes up to it remain, 0 once all are
 * dealt with (delivered, refused, or found to be copies), once the line has
 * dropped, or with no link (QVCOM_ERRO_SEM_LINK). A program that ends a
 * reading (a cancel, a printer that seems silent) asks this first, so that
 * text already on the line is taken before it is judged gone: after a pause
 * of the process the link's threads may not have caught up yet. */
int QVCOM_RecepcaoPendente(unsigned long long *marca);

/* Ends reception on the open link before it is closed: from now on no frame
 * of the printer is answered, and so none is delivered; what was answered
 * before stays for QVCOM_ObterRetorno. A printer counts a frame as received
 * only once it is answered, so after this call every frame it counts is in
 * the program's hands: a program that leaves a reading midway calls it, then
 * takes what QVCOM_RecepcaoPendente (with a mark taken after this call) says
 * is on its way, and then closes the link. The frames that come meanwhile
 * are sent again by the printer to whoever opens the port next. Sends are
 * refused afterwards (QVCOM_ERRO_SEM_LINK). 1; 0 when no link is open
 * (QVCOM_ERRO_SEM_LINK). */
int QVCOM_EncerrarRecepcao(void);

/* Writes the low 8 bits of valor to the descriptor. 1: written; 0: failed. */
int QVCOM_EnviarByte(int valor, int descritor);

/* Takes at most capacidade delivered reply bytes into buffer; the rest stay
 * for the next call. Returns their count, or 0 when none are waiting. */
int QVCOM_ObterRetorno(void *buffer, int capacidade, int segundos);

/* Closes the link: stops its threads, closes the port. */
void QVCOM_DestruirInterface(void);

/* The reason of the last failure, one of QVCOM_ERRO_*. */
int QVCOM_ObterUltimoErro(void);

#ifdef __cplusplus
}
#endif

#endif /* QVCOM_H */
