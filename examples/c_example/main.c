/*
 * A C program that uses the installed serial library: it shows that the
 * QVCOM_ functions link with C linkage and answer bad input plainly. Run it
 * in an empty directory: without QVCOM.ini the link must not start.
 *
 * Exit status 0 when every answer is the expected one.
 */
#include <qvcom.h>

#include <stdio.h>

static void on_message(int bytes) { (void)bytes; }

int main(void) {
    int failures = 0;

    /* Port index 6 does not exist: refused without opening anything. */
    int fd = QVCOM_AbrirUART(6, QVCOM_VELOCIDADE_9600);
    int reason = QVCOM_ObterUltimoErro();
    printf("QVCOM_AbrirUART(6, 0) = %d, motivo %d\n", fd, reason);
    if (fd != -1 || reason != QVCOM_ERRO_PARAMETRO) failures++;

    /* No QVCOM.ini here: the link does not start and says why. */
    int started = QVCOM_ConfigurarInterface(on_message);
    reason = QVCOM_ObterUltimoErro();
    printf("QVCOM_ConfigurarInterface = %d, motivo %d\n", started, reason);
    if (started != 0 || reason != QVCOM_ERRO_INI_AUSENTE) failures++;

    /* Without a link nothing is sent. */
    int sent = QVCOM_EnviarComando("*15|TXT|CPWIN");
    printf("QVCOM_EnviarComando sem link = %d\n", sent);
    if (sent != 0) failures++;

    printf(failures == 0 ? "ok\n" : "FALHOU\n");
    return failures == 0 ? 0 : 1;
}
