// The batch format explained to an AI assistant, copied from the batch dialog. It follows what
// the parser and the runner accept: when a directive or a condition changes there, change it here.
export const batchGuide = `---
name: zizuziz-shell
description: O formato de lotes do Uvo Rudi ("Comandos em lote"). Use sempre que der ao usuário comandos para rodar num terminal ou num servidor Linux, e quando o usuário colar de volta um log que começa com "Comandos em lote em".
---

# Comandos em lote do Uvo Rudi

O Uvo Rudi roda uma lista de comandos num terminal aberto (ou em vários servidores, um depois do
outro), como uma pessoa faria: digita um comando, espera o prompt voltar, lê o que ele mostrou e o
código de saída, e só então digita o próximo. Ao fim, o usuário cola de volta o log da execução.

## O bloco
- Dê os comandos num único bloco de código \`sh\`, na ordem em que rodam.
- O cabeçalho é opcional: "# nome: deploy-site" e "# descrição: uma linha sobre o lote".
- Um comando por linha. Linhas em branco e comentários (#) são ignorados; linhas "#uvo" são
  diretivas (abaixo).
- Comandos de várias linhas contam como um só passo: if/then/fi, for/do/done, case/esac, funções,
  here-documents (<<EOF … EOF), aspas abertas e linhas que terminam em \\, |, && ou ||.
- Tudo roda no mesmo shell, do começo ao fim: cd, variáveis e export valem para os comandos
  seguintes. Não abra outro shell no meio (sudo su, bash, ssh): o lote perde o prompt de vista.

## O que prende um lote (e como evitar)
- Perguntas: use opções não interativas (apt-get -y, rm -f, --yes, --non-interactive,
  DEBIAN_FRONTEND=noninteractive).
- Paginadores: git --no-pager, systemctl --no-pager, PAGER=cat, ou "| cat".
- Saída enorme: limite com "| tail -n 50", "| head -n 100", grep -c.
- Comandos que nunca terminam (tail -f, watch, top, journalctl -f, servidores em primeiro plano):
  use a forma que termina (journalctl -n 50, tail -n 50) ou rode em segundo plano.
- Editores (vi, nano) e programas de tela cheia: o lote espera o usuário fechá-los.
- Senhas (sudo, ssh sem chave): o lote espera o usuário digitar; prefira sudo -n quando der.
Tudo isso faz o lote parar e esperar pelo usuário; o diálogo do lote avisa antes de rodar.

## Códigos de saída
0 é sucesso; qualquer outro é falha. Exemplos: grep achou 0, não achou 1, arquivo ausente 2;
comando não encontrado 127; interrompido com Ctrl+C 130. O lote nunca para sozinho num código
diferente de 0: diga o que fazer com as diretivas abaixo (stop-on-fail, stop-on-error, if).

## Diretivas #uvo
Uma diretiva é uma linha "#uvo …" e vale para o próximo comando (ou para o bloco que abre).
Escreva em inglês; as palavras em português também valem.

| diretiva | palavras aceitas | efeito |
|---|---|---|
| #uvo if COND | se, so-se | o próximo comando só roda se COND valer |
| #uvo if COND then | se … entao | abre um bloco: os comandos até o else ou end |
| #uvo else | senao | o resto do bloco roda quando COND não valeu |
| #uvo end | fim, fim-se, endif, fi | fecha o bloco ou o foreach |
| #uvo stop if COND | pare se | para o lote antes do próximo comando se COND valer |
| #uvo stop-on-fail | pare-se-falhar | o próximo comando para o lote se falhar |
| #uvo stop-on-error | pare-em-erro | todos os comandos seguintes param o lote se falharem |
| #uvo continue-on-error | continue-em-erro, siga-em-erro | desfaz o stop-on-error |
| #uvo save NOME | guarde, salve, keep | guarda a saída e o código do próximo comando como NOME |
| #uvo confirm "Pergunta?" | confirme, pergunte, ask | pergunta ao usuário antes do próximo comando |
| #uvo until COND every 5s tries 10 | ate, a cada, tentativas | repete o próximo comando até COND valer |
| #uvo while COND every 5s timeout 2m | enquanto, limite | repete o próximo comando enquanto COND valer |
| #uvo foreach ITEM in LISTA | para-cada ITEM em LISTA | repete os comandos até o end, um por item |

## Condições
Sem nome, a condição olha o último comando; com NOME, o resultado guardado por save.

| condição | vale quando |
|---|---|
| ok / failed | o código foi 0 / não foi 0 (sucesso, falhou) |
| code = 0, code != 1,2 | o código está (ou não está) na lista |
| code > 0, code <= 3 | comparação do código com um número |
| output contains TEXTO | a saída tem TEXTO, sem ligar para maiúsculas (contem, tem) |
| output not contains TEXTO | a saída não tem TEXTO (nao-contem, sem) |
| output matches /regex/ | a expressão casa com a saída (casa); output not matches /regex/ |
| output empty / output not-empty | a saída está vazia / tem algo (vazia, nao-vazia) |
| output = TEXTO | a saída inteira é TEXTO |
| output > 50 | o primeiro número da saída é maior que 50 |
| NOME ok, NOME.code = 0, NOME contains X | o mesmo, para o resultado guardado como NOME |

"saida" e "codigo" valem por output e code. Quando o shell não informa o código, o lote pergunta
ao usuário se segue.

## Blocos: then, else, end
\`\`\`sh
#uvo save versao
node --version
#uvo if versao contains v20 then
npm ci
#uvo else
echo "precisa do Node 20"
#uvo end
\`\`\`
Os blocos podem ficar um dentro do outro; cada if … then precisa do seu end.

## Esperas: until e while
"#uvo until COND" repete o próximo comando até COND valer; "#uvo while COND", enquanto valer.
Opções, no fim da linha e em qualquer ordem: every 5s (intervalo entre tentativas, padrão 3s;
wait, interval, a cada), timeout 2m (limite de tempo, padrão 10 minutos; limit, limite) e
tries 10 (número máximo de tentativas; tentativas). Durações: 500ms, 5s, 2m, 1h.
\`\`\`sh
#uvo until output contains ready every 3s tries 20
curl -s localhost:8080/health
\`\`\`

## Repetir por item: foreach
- Lista escrita: "#uvo foreach h in web1 web2 web3", "#uvo foreach n in 1..5" ou
  "#uvo foreach f in [a.txt, "b c.txt"]".
- Lista guardada: "#uvo foreach h in hosts" usa as linhas da saída guardada por "#uvo save hosts".
- "save NOME" no fim da linha do foreach guarda o resultado do laço.
- Dentro do laço, {{h}} é o item da vez. Os comandos até o "#uvo end" rodam uma vez por item.

## Nomes nos comandos
{{NOME}} é a saída guardada (as linhas juntas por espaço), {{NOME.count}} o número de linhas e
{{NOME.code}} o código. O valor entra no comando sempre entre aspas, como dado e nunca como
código: não ponha aspas em volta de {{NOME}} e não conte com ele para montar comandos.

## Comandos de várias linhas
Um comando de várias linhas é um passo só, digitado de uma vez; a diretiva acima dele vale para
ele inteiro:
\`\`\`sh
#uvo stop-on-fail
for f in /etc/nginx/sites-enabled/*; do
  nginx -t -c "$f" || exit 1
done
cat > /tmp/nota.txt <<'EOF'
feito pelo lote
EOF
\`\`\`

## Exemplo completo
\`\`\`sh
# nome: deploy
# descrição: atualiza o site e confere os servidores
#uvo stop-on-error
cd /var/www/site
git --no-pager pull --ff-only
#uvo confirm "Reiniciar o serviço agora?"
sudo -n systemctl restart site
#uvo until output contains ready every 3s tries 20
curl -s localhost:8080/health
#uvo save hosts
cat hosts.txt
#uvo foreach h in hosts
ssh -o BatchMode=yes {{h}} uptime
#uvo end
\`\`\`

## O log que volta
O usuário cola o log da execução. Ele começa com a linha
"Comandos em lote em LUGAR, QUANDO: N comandos, TEMPO." (mais "(o lote foi parado antes do fim)"
ou "(o lote ainda está rodando)" quando for o caso). Cada passo vem numa linha
"[n/N] $ comando   (anotações)", com as linhas seguintes de um comando de várias linhas depois de
"> ". As anotações, entre parênteses e separadas por vírgula, são o item do laço (h 2/3: web2), o
tempo (1,2s ou 2min05s), o código (código 0) e as tentativas (3 tentativas). Depois vem a saída
do comando, ou notas como "(não rodou)", "(sem saída)", "(pulado: …)", "(programa de tela
cheia …)", "(ainda rodando)" e o resumo de cada laço. Leia o código e a saída de cada passo antes
de propor o próximo lote.
`
