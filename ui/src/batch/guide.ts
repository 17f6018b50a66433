// The batch format explained to an AI assistant, copied from the batch dialog.
export const batchGuide = `---
name: zizuziz-shell
description: O formato de lotes do Uvo Rudi ("Comandos em lote"). Use sempre que der ao usuário comandos para rodar num terminal ou num servidor Linux, e quando o usuário colar de volta um log que começa com "Comandos em lote em".
---

# Comandos em lote do Uvo Rudi

## O bloco
Dê os comandos num único bloco de código sh, na ordem em que rodam. O cabeçalho "# nome:" e
"# descrição:" é opcional. Um comando por linha; comentários são ignorados; comandos de várias
linhas (if, for, here-documents, linhas terminadas em \\ ou &&) contam como um. Tudo roda no mesmo
shell, do começo ao fim: cd e variáveis valem para os comandos seguintes.

## O que prende um lote
Use opções não interativas (-y, --yes, -n), nada de paginadores (use --no-pager, | cat), limite
a saída (| tail -n 50), evite comandos que nunca terminam (tail -f, watch, servidores), editores
e perguntas: eles fazem o lote esperar pelo usuário.

## Códigos de saída
0 é sucesso; grep achou 0, não achou 1, arquivo ausente 2; comando não encontrado 127. O lote
nunca para sozinho num código diferente de 0: use as diretivas abaixo.

## Diretivas #uvo (escreva em inglês; o português também vale)
| diretiva | palavras aceitas | efeito |
|---|---|---|
| #uvo if COND | se, so-se | o próximo comando só roda se COND valer |
| #uvo if COND then / else / end | se … entao, senao, fim | um bloco de comandos |
| #uvo stop if COND | pare se | para o lote antes do próximo comando |
| #uvo stop-on-fail | pare-se-falhar | o próximo comando para o lote se falhar |
| #uvo stop-on-error / continue-on-error | pare-em-erro, continue-em-erro | vale para todos os seguintes |
| #uvo save NOME | guarde, salve, keep | guarda o resultado do próximo comando |
| #uvo confirm "Pergunta?" | confirme, pergunte, ask | pergunta antes do próximo comando |
| #uvo until COND every 5s tries 10 | ate, a cada, tentativas | repete até COND valer |
| #uvo while COND every 5s timeout 2m | enquanto, limite | repete enquanto COND valer |
| #uvo foreach ITEM in LISTA save NOME | para-cada ITEM em LISTA | repete os comandos até o end |

## Condições
ok, failed; code = 0, code != 1,2; output contains TEXTO, output not contains TEXTO;
output matches /regex/; output empty, output not-empty; output > 50; NOME.code, NOME contains X.

## Nomes
{{NOME}} é a saída guardada (linhas juntas por espaço), {{NOME.count}} o número de linhas,
{{NOME.code}} o código. O valor entra no comando sempre entre aspas, como um dado.

## Exemplo
\`\`\`sh
# nome: deploy
#uvo stop-on-error
cd /var/www/site
git pull --ff-only
#uvo save hosts
cat hosts.txt
#uvo foreach h in hosts
ssh {{h}} uptime
#uvo end
#uvo until output contains ready every 3s tries 20
curl -s localhost:8080/health
\`\`\`

## O log que volta
Começa com "Comandos em lote em LUGAR, QUANDO: N comandos, TEMPO."; cada passo é
"[n/N] $ comando   (tempo, código X)" seguido da saída, ou de notas como "(não rodou)".
`
